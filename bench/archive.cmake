# A sound archive of many entries, for check_vs_list.sh.
add_executable(bench_make_archive archive_make_sound.cpp)
target_link_libraries(bench_make_archive PRIVATE kelvaro_bench_archive)
