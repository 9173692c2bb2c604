#pragma once
// What the media tests share: audio files made with the ffmpeg program (once per build, then
// reused), the real speech sample of the whisper.cpp package, and the log lines of a test.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilo/ingest/media/audio.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::ingest::media::testing {

// A folder of the build for one test, emptied first.
inline std::filesystem::path scratch_dir(const std::string& group, const std::string& name) {
  std::filesystem::path p = std::filesystem::path(QUILO_TEST_TMP) / group / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// John F. Kennedy's "ask not" sentence, 11 s of 16 kHz mono speech.
inline std::filesystem::path jfk_wav() { return std::filesystem::path(QUILO_WHISPER_SAMPLES) / "jfk.wav"; }

// Runs a program to its end; its exit code.
inline int run_program(const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.argv = argv;
  auto child = platform::spawn(options);
  if (!child) return -1;
  return child->wait().shell_code();
}

// The file `name` made by `ffmpeg -v error [inputs and options] FILE`, shared by every test
// of the build: made once under a temporary name, then moved into place.
inline std::filesystem::path ffmpeg_file(const std::string& name, const std::vector<std::string>& arguments) {
  std::filesystem::path dir = std::filesystem::path(QUILO_TEST_TMP) / "media-audio-files";
  std::filesystem::create_directories(dir);
  std::filesystem::path target = dir / name;
  if (std::filesystem::exists(target)) return target;
  std::filesystem::path part =
      dir / (std::to_string(platform::process_id()) + "-" + name);  // the extension picks the container
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(part.string());
  EXPECT_EQ(run_program(argv), 0) << "ffmpeg could not make " << name;
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  return target;
}

// The samples `ffmpeg` decodes from a file as 32-bit floats, after `options`.
inline std::vector<float> ffmpeg_samples(const std::filesystem::path& file,
                                         const std::vector<std::string>& options) {
  std::filesystem::path out =
      std::filesystem::path(QUILO_TEST_TMP) / ("samples-" + std::to_string(platform::process_id()) + ".f32");
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", file.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-f", "f32le", out.string()});
  EXPECT_EQ(run_program(argv), 0);
  std::vector<float> samples(std::filesystem::file_size(out) / sizeof(float));
  std::FILE* f = std::fopen(out.c_str(), "rb");
  if (f) {
    EXPECT_EQ(std::fread(samples.data(), sizeof(float), samples.size(), f), samples.size());
    std::fclose(f);
  }
  std::filesystem::remove(out);
  return samples;
}

// Every log line written while it lives.
class CapturedLog {
 public:
  CapturedLog()
      : file_(std::tmpfile()),
        logger_(log::Filter::parse("trace"), log::Writer::File, file_, false),
        guard_(logger_) {}
  ~CapturedLog() { std::fclose(file_); }
  std::string text() const {
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }
  // How many lines hold `needle`.
  int count(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos;
         at = all.find(needle, at + needle.size()))
      ++n;
    return n;
  }

 private:
  std::FILE* file_;
  log::Logger logger_;
  log::ScopedLoggerOverride guard_;
};

// A transcriber that says what it was given and answers from a script.
class ScriptedTranscriber : public Transcriber {
 public:
  std::function<Cancellable<TranscribedChunk>(std::size_t piece, std::span<const float>)> answer;
  std::vector<std::size_t> piece_sizes;
  std::vector<std::optional<std::string>> languages;
  int unloads = 0;

  std::string model_name() const override { return "scripted"; }
  Cancellable<TranscribedChunk> transcribe(std::span<const float> samples,
                                           std::optional<std::string_view> language,
                                           const ProgressFn& progress, const CancelProbe&) override {
    piece_sizes.push_back(samples.size());
    languages.push_back(language ? std::optional<std::string>(*language) : std::nullopt);
    progress(0.5f);
    return answer(piece_sizes.size() - 1, samples);
  }
  void unload() override { ++unloads; }
};

inline Cancellable<TranscribedChunk> chunk(std::vector<SpeechSegment> segments,
                                           std::optional<std::string> language = {}) {
  return std::optional<TranscribedChunk>(TranscribedChunk{std::move(segments), std::move(language)});
}

}  // namespace quilo::ingest::media::testing

namespace quilo::ingest::media::testing {

// Office files made from text of our own, shared by the tests of the build like the audio
// files: a Word document written by python-docx, and a slide deck that LibreOffice writes
// from a flat OpenDocument presentation.
inline std::filesystem::path office_file(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(QUILO_TEST_TMP) / "media-office-files";
  std::filesystem::create_directories(dir);
  std::filesystem::path target = dir / name;
  if (std::filesystem::exists(target)) return target;
  std::filesystem::path work = dir / ("making-" + std::to_string(platform::process_id()));
  std::filesystem::create_directories(work);
  std::filesystem::path made;
  if (name == "essay.docx") {
    made = work / name;
    std::string script =
        "import docx, sys\n"
        "d = docx.Document()\n"
        "d.add_heading('Glacial valleys', level=1)\n"
        "d.add_paragraph('Rivers carve V-shaped valleys; glaciers carve U-shaped ones.')\n"
        "d.add_heading('Moraines', level=2)\n"
        "d.add_paragraph('Moraines mark where the ice once stood.')\n"
        "d.save(sys.argv[1])\n";
    EXPECT_EQ(run_program({"/usr/bin/python3", "-c", script, made.string()}), 0);
  } else if (name == "structure.docx") {
    made = work / name;
    std::string script =
        "import docx, sys\n"
        "d = docx.Document()\n"
        "d.add_paragraph('Before any heading.')\n"
        "d.add_paragraph('   ')\n"
        "d.add_heading('Empty part', level=1)\n"
        "d.add_heading('Field work', level=2)\n"
        "p = d.add_paragraph('Samples were taken ')\n"
        "p.add_run('in spring.').bold = True\n"
        "d.add_table(rows=1, cols=1).cell(0, 0).text = 'A cell of the table'\n"
        "d.add_heading('   ', level=1)\n"
        "d.add_paragraph('Still under field work.')\n"
        "d.save(sys.argv[1])\n";
    EXPECT_EQ(run_program({"/usr/bin/python3", "-c", script, made.string()}), 0);
  } else if (name == "deck.pptx") {
    std::ofstream(work / "deck.fodp") << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>Erosion by ice</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="two"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>Moraines mark old ice margins</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body>
</office:document>
)";
    EXPECT_EQ(run_program({"soffice", "--headless", "--norestore",
                           "-env:UserInstallation=file://" + (work / "profile").string(), "--convert-to",
                           "pptx", "--outdir", work.string(), (work / "deck.fodp").string()}),
              0);
    made = work / "deck.pptx";
  }
  std::error_code ec;
  std::filesystem::rename(made, target, ec);
  EXPECT_FALSE(ec) << "could not make " << name;
  std::filesystem::remove_all(work, ec);
  return target;
}

// The text `pdftotext` reads from a PDF file.
inline std::string pdf_text(const std::filesystem::path& pdf) {
  std::filesystem::path out = pdf;
  out += ".txt";
  EXPECT_EQ(run_program({"pdftotext", "-layout", pdf.string(), out.string()}), 0);
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quilo::ingest::media::testing
