# Compiler flags for an AddressSanitizer + UndefinedBehaviorSanitizer build of
# this package only. Used by tools/with-package.sh --sanitize through
# R_MAKEVARS_USER, so the user's ~/.R/Makevars stays untouched. Every UBSan
# finding is fatal, and float-cast-overflow is added because an
# out-of-range double-to-int conversion is undefined behaviour that
# -fsanitize=undefined leaves out.
SAN = -fsanitize=address,undefined,float-cast-overflow \
  -fno-sanitize-recover=all -fno-omit-frame-pointer
CXXFLAGS = -g -O1 $(SAN)
CXX11FLAGS = -g -O1 $(SAN)
CXX14FLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN)
CFLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
