# Image payload conversions and Save BMP against a plain memory copy of the
# same bytes, measured in the same run.
add_executable(bench_image image_bench.cpp)
target_link_libraries(bench_image PRIVATE kelvaro_core benchmark::benchmark)

# Save BMP of one image entry as a whole process, for image_vs_imagemagick.sh.
add_executable(bench_save_bmp image_save_bmp.cpp)
target_link_libraries(bench_save_bmp PRIVATE kelvaro_core)

# Archives of any length with the same picture near the start, for
# thumbnail_many_vs_few.sh.
add_executable(bench_make_thumbnail_archive image_make_thumbnail_archive.cpp)
target_link_libraries(bench_make_thumbnail_archive PRIVATE kelvaro_bench_archive)
