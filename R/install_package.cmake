# Installs the R package with R CMD INSTALL (cmake -P, from the target orv_r of r_package.cmake):
# a fresh copy of R/ in PACKAGE_COPY, installed into LIBRARY against the orv build BUILD_DIR of the
# tree SOURCE_DIR. R's own log is shown only when the installation fails.
file(REMOVE_RECURSE ${PACKAGE_COPY})
file(MAKE_DIRECTORY ${PACKAGE_COPY} ${LIBRARY})
# Not the objects an installation in place may have left in R/src: they would stand in for the
# sources' own.
foreach(part DESCRIPTION NAMESPACE R src man)
  file(COPY ${SOURCE_DIR}/R/${part} DESTINATION ${PACKAGE_COPY}
       PATTERN "*.o" EXCLUDE PATTERN "*.so" EXCLUDE)
endforeach()
set(ENV{ORV_SOURCE_DIR} ${SOURCE_DIR})
set(ENV{ORV_BUILD_DIR} ${BUILD_DIR})
execute_process(COMMAND ${R_COMMAND} CMD INSTALL --no-multiarch --library=${LIBRARY} ${PACKAGE_COPY}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "R CMD INSTALL failed:\n${log}")
endif()
