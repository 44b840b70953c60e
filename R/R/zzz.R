# The engine is made when the first session opens; at R's exit it releases the module, as the
# program does before it ends (the kernel's own statics may be gone by the time a loaded module
# would be unloaded with the process).
.orv_state <- new.env(parent = emptyenv())
.orv_state$started <- FALSE

.onLoad <- function(libname, pkgname) {
  reg.finalizer(.orv_state, function(state) {
    if (isTRUE(state$started)) try(.orv_shutdown(), silent = TRUE)
  }, onexit = TRUE)
}
