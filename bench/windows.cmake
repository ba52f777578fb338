# The benchmarks of the Windows build, run under Wine by scripts/bench.
# Included by cmake/windows.cmake with TAVRIN_BUILD_BENCH; the Linux ones are
# in bench/CMakeLists.txt.

# Protection's toggle over the agent's named pipe, against devagent.exe, which
# it starts by its Windows path: a Linux path is one on drive Z: under Wine.
add_executable(tavrin_bench_service bench/service_bench.cpp)
tavrin_platform_sources(tavrin_bench_service bench/service_bench)
tavrin_warnings(tavrin_bench_service)
target_link_libraries(tavrin_bench_service PRIVATE tavrin_service)
target_compile_definitions(tavrin_bench_service PRIVATE DEVAGENT_BINARY="Z:$<TARGET_FILE:devagent>")
set_target_properties(tavrin_bench_service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(tavrin_bench_service devagent)
