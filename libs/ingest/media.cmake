# Office and media extraction: outside programs (yt-dlp, LibreOffice), YouTube captions,
# audio decoding through FFmpeg and speech transcription through whisper.cpp, Office
# conversion and Office text.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(OFFICE_PACKAGES REQUIRED IMPORTED_TARGET libzip pugixml)
set(QUILO_WHISPER_SOURCE ${PROJECT_SOURCE_DIR}/tools/node_modules/nodejs-whisper/cpp/whisper.cpp)
add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/whisper ${CMAKE_BINARY_DIR}/whisper)

target_sources(quilo_ingest PRIVATE
  src/media/audio_stream.cpp
  src/media/audio_transcribe.cpp
  src/media/office.cpp
  src/media/office_text.cpp
  src/media/program.cpp
  src/media/strict_json.cpp
  src/media/video_audio.cpp
  src/media/video_files.cpp
  src/media/youtube_captions.cpp
  src/media/whisper.cpp
  src/media/youtube_step.cpp
  src/media/ytdlp_failure.cpp)
target_link_libraries(quilo_ingest PUBLIC quilo_platform_linux PRIVATE PkgConfig::FFMPEG PkgConfig::OFFICE_PACKAGES whisper)

quilo_test(quilo_ingest_media_tests DEPS quilo_ingest quilo_net_testing quilo_platform_linux_testing SOURCES
  tests/media/audio_test.cpp
  tests/media/captions_test.cpp
  tests/media/office_test.cpp
  tests/media/office_text_test.cpp
  tests/media/program_test.cpp
  tests/media/video_test.cpp
  tests/media/whisper_test.cpp
  tests/media/youtube_step_test.cpp
  tests/media/youtube_test.cpp)

if(TARGET quilo_ingest_media_tests)
  # The speech tests run a tiny model with random weights, written at build time.
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tiny-whisper.bin
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/media/make_tiny_whisper_model.py
            ${CMAKE_CURRENT_BINARY_DIR}/tiny-whisper.bin
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/media/make_tiny_whisper_model.py
    COMMENT "Writing a tiny speech model for the tests")
  add_custom_target(quilo_tiny_whisper_model DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/tiny-whisper.bin)
  add_dependencies(quilo_ingest_media_tests quilo_tiny_whisper_model)
  target_compile_definitions(quilo_ingest_media_tests PRIVATE
    QUILO_TINY_WHISPER_MODEL="${CMAKE_CURRENT_BINARY_DIR}/tiny-whisper.bin"
    QUILO_WHISPER_SAMPLES="${QUILO_WHISPER_SOURCE}/bindings/go/samples")
endif()

quilo_bench(quilo_ingest_media_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/audio_bench.cpp
  DEPS quilo_ingest quilo_platform_linux fmt::fmt)
if(TARGET quilo_ingest_media_bench)
  target_compile_definitions(quilo_ingest_media_bench PRIVATE
    QUILO_WHISPER_SAMPLES="${QUILO_WHISPER_SOURCE}/bindings/go/samples")
endif()
