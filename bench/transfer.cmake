# Export All against cp (export_all_vs_cp.sh) and opening a large directory
# against a plain read of it (open_directory_vs_read.sh).
add_executable(bench_export_all transfer_export_all.cpp)
target_link_libraries(bench_export_all PRIVATE kelvaro_bench_archive)

add_executable(bench_archive_open_directory archive_open_directory.cpp)
target_link_libraries(bench_archive_open_directory PRIVATE kelvaro_bench_archive)

# The window's Export All against the core's on the same archive.
add_executable(bench_window_export_all window_export_all.cpp)
target_link_libraries(bench_window_export_all PRIVATE kelvaro_bench_archive kelvaro_window)
