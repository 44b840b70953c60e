# The Python module: the extension orv._orv (python/bindings.cpp, python/engine.cpp) and the
# package around it (python/orv/*.py), laid out in ${CMAKE_BINARY_DIR}/python/orv so that
# PYTHONPATH=build/python imports it from the build. The extension loads libkernorv.so by its
# run path and libcorr.so with dlopen from beside it, as the host program does.
#
# `cmake --install` puts the package under the install prefix, in
# <prefix>/lib/python3/dist-packages/orv (ORV_PYTHON_INSTALL_DIR chooses another folder), with a
# run path relative to the extension, so that the prefix's lib/ is found wherever the tree is
# moved. With ORV_PYTHON_BUNDLE (the build pip runs, pyproject.toml) the libraries and the
# message catalogues go into the package folder itself, and the package stands alone.
set(ORV_PYTHON_PACKAGE_DIR ${CMAKE_BINARY_DIR}/python/orv)
# A build folder configured before kept the interpreter's own package folder as this setting's
# default (outside the prefix): that default is dropped, a folder given on purpose is kept.
get_property(ORV_PYTHON_INSTALL_HELP CACHE ORV_PYTHON_INSTALL_DIR PROPERTY HELPSTRING)
if(ORV_PYTHON_INSTALL_HELP STREQUAL "Folder the orv Python package is installed into"
   AND ORV_PYTHON_INSTALL_DIR STREQUAL "${Python3_SITEARCH}")
  unset(ORV_PYTHON_INSTALL_DIR CACHE)
endif()
set(ORV_PYTHON_INSTALL_DIR "" CACHE PATH
    "Folder the orv Python package is installed into (default: <prefix>/lib/python3/dist-packages)")
option(ORV_PYTHON_BUNDLE "Install the libraries and catalogues into the Python package" OFF)
if(ORV_PYTHON_INSTALL_DIR)
  cmake_path(ABSOLUTE_PATH ORV_PYTHON_INSTALL_DIR BASE_DIRECTORY "${CMAKE_BINARY_DIR}"
             NORMALIZE OUTPUT_VARIABLE ORV_PYTHON_DESTINATION)
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE ORV_PREFIX_ABSOLUTE)
  file(RELATIVE_PATH ORV_PYTHON_TO_LIB "${ORV_PYTHON_DESTINATION}/orv"
       "${ORV_PREFIX_ABSOLUTE}/lib")
else()
  # Relative to the prefix, so that `cmake --install build --prefix P` puts it under P too.
  set(ORV_PYTHON_DESTINATION lib/python3/dist-packages)
  set(ORV_PYTHON_TO_LIB ../../..)
endif()
if(ORV_PYTHON_BUNDLE)
  set(ORV_PYTHON_RPATH "$ORIGIN")
else()
  set(ORV_PYTHON_RPATH "$ORIGIN/${ORV_PYTHON_TO_LIB}")
endif()

# The exact merge of the pass states (merge_states) is the module's own code, which needs only
# the standard library; the extension keeps a copy of it, since the module exports only its
# entry points. So does EM's pass of one partition for orv.dask.em (python/em_rounds.cpp): the
# E-step, its exact sums and the M-step, which need only the kernel's services.
pybind11_add_module(orv_python MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/python/bindings.cpp
                    ${CMAKE_SOURCE_DIR}/python/engine.cpp
                    ${CMAKE_SOURCE_DIR}/measures/distance_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/group_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/binary_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/moment_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/weighted_moment_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/weighted_pairwise_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/pairwise_moment_state.cpp
                    ${CMAKE_SOURCE_DIR}/measures/exact_chunk.cpp
                    ${CMAKE_SOURCE_DIR}/platform/exact_sums.cpp
                    ${CMAKE_SOURCE_DIR}/python/em_rounds.cpp
                    ${CMAKE_SOURCE_DIR}/estimation/em_pass.cpp
                    ${CMAKE_SOURCE_DIR}/estimation/em_state.cpp
                    ${CMAKE_SOURCE_DIR}/estimation/em_step.cpp
                    ${CMAKE_SOURCE_DIR}/platform/summary_state.cpp)
target_include_directories(orv_python PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(orv_python PRIVATE orvhost kernorv orvgraph)
target_compile_definitions(orv_python PRIVATE ORV_VERSION="${PROJECT_VERSION}")
set_target_properties(orv_python PROPERTIES
  OUTPUT_NAME _orv
  LIBRARY_OUTPUT_DIRECTORY ${ORV_PYTHON_PACKAGE_DIR}
  BUILD_RPATH "$ORIGIN/../.."
  INSTALL_RPATH "${ORV_PYTHON_RPATH}")
add_dependencies(orv_python corr orvgraph)

file(GLOB ORV_PYTHON_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/orv/*.py)
set(ORV_PYTHON_COPIES)
foreach(python_file ${ORV_PYTHON_FILES})
  get_filename_component(python_name ${python_file} NAME)
  add_custom_command(OUTPUT ${ORV_PYTHON_PACKAGE_DIR}/${python_name}
                     COMMAND ${CMAKE_COMMAND} -E copy ${python_file} ${ORV_PYTHON_PACKAGE_DIR}/${python_name}
                     DEPENDS ${python_file})
  list(APPEND ORV_PYTHON_COPIES ${ORV_PYTHON_PACKAGE_DIR}/${python_name})
endforeach()
add_custom_target(orv_python_files ALL DEPENDS ${ORV_PYTHON_COPIES})

install(TARGETS orv_python LIBRARY DESTINATION ${ORV_PYTHON_DESTINATION}/orv COMPONENT python)
install(FILES ${ORV_PYTHON_FILES} DESTINATION ${ORV_PYTHON_DESTINATION}/orv COMPONENT python)
if(ORV_PYTHON_BUNDLE)
  set_target_properties(kernorv orvgraph corr PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS kernorv orvgraph corr LIBRARY DESTINATION ${ORV_PYTHON_DESTINATION}/orv
          COMPONENT python)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/kernel/messages/catalogs/
          DESTINATION ${ORV_PYTHON_DESTINATION}/orv/catalogs COMPONENT python)
endif()

# ---- the Python tests (tests/python), by pytest from CTest; without pytest, NumPy, pandas or
# SciPy in the interpreter they fail on the missing import (the README's set-up installs them) ----
if(ORV_BUILD_TESTS)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest, numpy, pandas, scipy"
                  RESULT_VARIABLE ORV_PYTHON_TEST_PACKAGES ERROR_QUIET OUTPUT_QUIET)
  if(NOT ORV_PYTHON_TEST_PACKAGES EQUAL 0)
    message(WARNING "orv: ${Python3_EXECUTABLE} lacks pytest, NumPy, pandas or SciPy "
                    "(python3-pytest python3-numpy python3-pandas python3-scipy): the Python "
                    "tests will fail")
  endif()
  set(ORV_PYTEST_ENVIRONMENT
    "PYTHONPATH=${CMAKE_BINARY_DIR}/python"
    "ORV_CATALOG_DIR=${CMAKE_SOURCE_DIR}/kernel/messages/catalogs"
    "ORV_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "ORV_TEST_DATA_DIR=${CMAKE_SOURCE_DIR}/tests/data"
    "PYTHONDONTWRITEBYTECODE=1")
  set(ORV_PYTEST_MODIFICATIONS "ORV_MODULE=unset:")
  if(ORV_SANITIZE)
    # The interpreter is not built with the sanitizers: their runtime must be loaded before it
    # so that the instrumented extension can be. The interpreter keeps objects alive until it
    # exits by design, so leaks are not reported here (the C++ tests report them).
    # The C++ runtime is preloaded too: the sanitizer finds the real exception-throwing routine
    # only in a library that is loaded when it starts, and the interpreter does not load it.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE ORV_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                    OUTPUT_VARIABLE ORV_CXX_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND ORV_PYTEST_ENVIRONMENT "LD_PRELOAD=${ORV_ASAN_RUNTIME} ${ORV_CXX_RUNTIME}")
    list(APPEND ORV_PYTEST_MODIFICATIONS "ASAN_OPTIONS=string_append::detect_leaks=0")
  endif()
  add_test(NAME python_orv
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
                   --ignore=${CMAKE_SOURCE_DIR}/tests/python/test_dask.py
                   ${CMAKE_SOURCE_DIR}/tests/python
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # orv.dask on a LocalCluster of two worker processes, a test of its own so that it runs
  # beside the others; without python3-dask and python3-distributed it skips, saying why.
  add_test(NAME python_orv_dask
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -rs -p no:cacheprovider
                   ${CMAKE_SOURCE_DIR}/tests/python/test_dask.py
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # pytest's status 5 says that no test was collected: reported as skipped, never as passed.
  set_tests_properties(python_orv python_orv_dask PROPERTIES
    ENVIRONMENT "${ORV_PYTEST_ENVIRONMENT}"
    ENVIRONMENT_MODIFICATION "${ORV_PYTEST_MODIFICATIONS}"
    SKIP_RETURN_CODE 5)
  add_dependencies(orv_python orv)

  # The installs (cmake --install into a scratch prefix, pip into a venv), each imported from a
  # fresh interpreter outside the tree; skipped (77) without venv or pip. Not under the
  # sanitizers: the installed extension would need their runtime preloaded.
  if(NOT ORV_SANITIZE)
    add_test(NAME python_install
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/python/check_install.py
                     ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/python-install)
    set_tests_properties(python_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
    # docs/python.ipynb executed by jupyter nbconvert, its page checked for the inline
    # pictures; skipped (77) without jupyter-nbconvert and python3-ipykernel.
    add_test(NAME python_notebook
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/python/check_notebook.py
                     ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/python-notebook)
    set_tests_properties(python_notebook PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
  endif()
endif()
