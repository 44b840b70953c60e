# The libFuzzer targets (clang only), included by the top CMakeLists.txt when ORV_FUZZ is ON:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DORV_FUZZ=ON -DORV_SANITIZE=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_csv fuzz_command fuzz_statfile
# Every library is built with coverage instrumentation for the fuzzer; the targets link
# libFuzzer's main. See docs/reliability.md for running them.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ORV_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT ORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-fsanitize=fuzzer-no-link -g)

foreach(fuzz_name csv command statfile)
  add_executable(fuzz_${fuzz_name} ${CMAKE_SOURCE_DIR}/fuzz/${fuzz_name}_fuzzer.cpp)
  target_include_directories(fuzz_${fuzz_name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${fuzz_name} PRIVATE corr_static kernorv orvgraph ${CMAKE_DL_LIBS})
endforeach()
