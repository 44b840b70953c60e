# The R package orv (R/): its compiled side (R/src) links the engine of the Python module
# (python/engine.cpp, built here from its own path as the static library orv_r_engine), the host's
# dispatch (orvhost) and libkernorv.so by its run path; libcorr.so is loaded from beside
# libkernorv.so, as the program loads it. The target orv_r copies the package into
# ${CMAKE_BINARY_DIR}/R/orv and installs it with R CMD INSTALL into the build's own library
# ${CMAKE_BINARY_DIR}/R/library, where the tests (tests/R, testthat) load it.
set(ORV_R_BUILD_DIR ${CMAKE_BINARY_DIR}/R)
set(ORV_R_LIBRARY ${ORV_R_BUILD_DIR}/library)

add_library(orv_r_engine STATIC ${CMAKE_SOURCE_DIR}/python/engine.cpp)
target_include_directories(orv_r_engine PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(orv_r_engine PUBLIC orvhost kernorv)
# The package's Makevars finds both archives in the build folder.
set_target_properties(orv_r_engine orvhost PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

file(GLOB_RECURSE ORV_R_PACKAGE_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/R/DESCRIPTION ${CMAKE_SOURCE_DIR}/R/NAMESPACE ${CMAKE_SOURCE_DIR}/R/R/*.R
  ${CMAKE_SOURCE_DIR}/R/src/*.cpp ${CMAKE_SOURCE_DIR}/R/src/Makevars ${CMAKE_SOURCE_DIR}/R/man/*.Rd)
set(ORV_R_STAMP ${ORV_R_BUILD_DIR}/installed.stamp)
add_custom_command(
  OUTPUT ${ORV_R_STAMP}
  COMMAND ${CMAKE_COMMAND} -DR_COMMAND=${ORV_R_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPACKAGE_COPY=${ORV_R_BUILD_DIR}/orv
          -DLIBRARY=${ORV_R_LIBRARY} -P ${CMAKE_SOURCE_DIR}/R/install_package.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${ORV_R_STAMP}
  DEPENDS ${ORV_R_PACKAGE_FILES} ${CMAKE_SOURCE_DIR}/R/install_package.cmake orv_r_engine orvhost
          kernorv corr orvgraph
  COMMENT "R CMD INSTALL orv into ${ORV_R_LIBRARY}"
  VERBATIM)
add_custom_target(orv_r ALL DEPENDS ${ORV_R_STAMP})

# ---- the R tests (tests/R), by testthat from CTest; without robustbase or psych they fail on
# the missing package (the README's set-up installs them) ----
if(ORV_BUILD_TESTS)
  execute_process(COMMAND ${ORV_RSCRIPT_COMMAND} -e
                    "stopifnot(requireNamespace('robustbase', quietly = TRUE), requireNamespace('psych', quietly = TRUE))"
                  RESULT_VARIABLE ORV_R_TEST_PACKAGES ERROR_QUIET OUTPUT_QUIET)
  if(NOT ORV_R_TEST_PACKAGES EQUAL 0)
    message(WARNING "orv: R lacks robustbase or psych (r-cran-robustbase r-cran-psych): the R "
                    "tests will fail")
  endif()
  add_test(NAME r_orv
           COMMAND ${ORV_RSCRIPT_COMMAND} -e
             "testthat::test_dir('${CMAKE_SOURCE_DIR}/tests/R', stop_on_failure = TRUE, reporter = 'summary')"
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(r_orv PROPERTIES
    ENVIRONMENT "R_LIBS=${ORV_R_LIBRARY};ORV_CATALOG_DIR=${CMAKE_SOURCE_DIR}/kernel/messages/catalogs;ORV_TEST_DATA_DIR=${CMAKE_SOURCE_DIR}/tests/data"
    ENVIRONMENT_MODIFICATION "ORV_MODULE=unset:"
    TIMEOUT 600)
endif()
