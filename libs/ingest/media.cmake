# Office and media extraction: outside programs (yt-dlp, LibreOffice), YouTube captions,
# audio decoding through FFmpeg and speech transcription through whisper.cpp, Office
# conversion and Office text.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/whisper ${CMAKE_BINARY_DIR}/whisper)

target_sources(quilo_ingest PRIVATE
  src/media/program.cpp
  src/media/strict_json.cpp
  src/media/youtube_captions.cpp
  src/media/ytdlp_failure.cpp)
target_link_libraries(quilo_ingest PUBLIC quilo_platform_linux PRIVATE PkgConfig::FFMPEG whisper)

quilo_test(quilo_ingest_media_tests DEPS quilo_ingest quilo_net_testing quilo_platform_linux_testing SOURCES
  tests/media/captions_test.cpp
  tests/media/program_test.cpp
  tests/media/youtube_test.cpp)
