# Calls the native solver with its five arguments, unchanged and in order.
# Everything user-facing validates its input before it gets here.
quic_routine <- function(p, S, Lambda, tol, max_iter) {
  .Call(`_sorn_my_quic_cpp`, p, S, Lambda, tol, max_iter)
}
