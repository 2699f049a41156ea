# Export All against cp (export_all_vs_cp.sh) and opening a large directory
# against a plain read of it (open_directory_vs_read.sh).
add_executable(bench_export_all transfer_export_all.cpp)
target_link_libraries(bench_export_all PRIVATE kelvaro_core)

add_executable(bench_archive_open_directory archive_open_directory.cpp)
target_link_libraries(bench_archive_open_directory PRIVATE kelvaro_core)
