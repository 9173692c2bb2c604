#include "quilo/ingest/media/whisper.hpp"

#include <whisper.h>

#include <atomic>
#include <thread>

#include "quilo/base/text.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest::media {
namespace {
using namespace std::chrono_literals;
constexpr std::string_view kLogTarget = "quilo_ingest::media::whisper";

constexpr const char* kModelMissing =
    "This video has no captions, and Quilo's speech model is missing, so it can't transcribe it. Reinstall Quilo "
    "and try again.";

// The last error the library logged on this thread: the detail of a failed load.
thread_local std::string t_last_error;
// Pieces of the line being logged on this thread (the library logs lines in pieces).
thread_local std::string t_line;
thread_local ggml_log_level t_line_level = GGML_LOG_LEVEL_INFO;

// The library's messages in our log, under the target "whisper": errors as warnings (a
// failure is reported by our own caller), the rest at debug level.
void route_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  if (level != GGML_LOG_LEVEL_CONT) {
    t_line.clear();
    t_line_level = level;
  }
  t_line += text;
  if (!t_line.ends_with('\n')) return;
  std::string_view line = text::trim_white_space(t_line);
  constexpr std::string_view kLogTarget = "whisper";
  if (!line.empty()) {
    switch (t_line_level) {
      case GGML_LOG_LEVEL_ERROR:
        t_last_error = std::string(line);
        QLOG_WARN("{}", line);
        break;
      case GGML_LOG_LEVEL_WARN: QLOG_INFO("{}", line); break;
      default: QLOG_DEBUG("{}", line); break;
    }
  }
  t_line.clear();
}

void install_log_routing() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(route_log, nullptr); });
}

int worker_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::max(1, static_cast<int>(n / 2));
}

}  // namespace

struct WhisperTranscriber::Model {
  whisper_context* context = nullptr;
  ~Model() {
    if (context) whisper_free(context);
  }
};

std::optional<std::string> whisper_language(std::string_view code) {
  std::string_view primary = code.substr(0, code.find_first_of("-_"));
  std::string lower(primary);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.empty() || whisper_lang_id(lower.c_str()) < 0) return std::nullopt;
  return lower;
}

WhisperTranscriber::WhisperTranscriber(std::filesystem::path model_path)
    : model_path_(std::move(model_path)) {}
WhisperTranscriber::~WhisperTranscriber() = default;

std::string WhisperTranscriber::model_name() const {
  std::string name = model_path_.filename().string();
  if (name.empty()) return "whisper";
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
  return text::to_valid_utf8(name);
}

bool WhisperTranscriber::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_ != nullptr;
}

void WhisperTranscriber::unload() {
  std::shared_ptr<Model> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(loaded_);
}

Cancellable<TranscribedChunk> WhisperTranscriber::transcribe(std::span<const float> samples,
                                                             std::optional<std::string_view> language,
                                                             const ProgressFn& progress,
                                                             const CancelProbe& cancelled) {
  std::shared_ptr<Model> model;
  {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(model_path_, ec) || ec)
        return std::unexpected(core::CoreError::unreadable(kModelMissing));
      install_log_routing();
      // The model is read whole: about 60 MB for the shipped one.
      auto bytes = platform::read_regular_file(model_path_, std::uint64_t{4} << 30);
      if (!bytes) return std::unexpected(core::CoreError::from_io(bytes.error()));
      whisper_context_params params = whisper_context_default_params();
      params.use_gpu = false;
      params.flash_attn = false;
      params.gpu_device = 0;
      params.dtw_token_timestamps = false;
      t_last_error.clear();
      auto fresh = std::make_shared<Model>();
      try {
        fresh->context = whisper_init_from_buffer_with_params_no_state(bytes->data(), bytes->size(), params);
      } catch (const std::exception& e) { t_last_error = e.what(); }
      if (!fresh->context) {
        QLOG_WARN("whisper model didn't load: {}", t_last_error.empty() ? "unknown error" : t_last_error);
        return std::unexpected(core::CoreError::unreadable(kModelMissing));
      }
      loaded_ = std::move(fresh);
    }
    model = loaded_;
  }

  whisper_state* state = whisper_init_state(model->context);
  if (!state) return std::unexpected(core::CoreError::invalid("transcription: no recognition state"));
  struct FreeState {
    whisper_state* s;
    ~FreeState() { whisper_free_state(s); }
  } free_state{state};

  std::optional<std::string> lang = language ? whisper_language(*language) : std::nullopt;

  struct Shared {
    std::atomic<int> percent{0};
    std::atomic<bool> abort{false};
  } shared;
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = worker_threads();
  params.language = lang ? lang->c_str() : "auto";
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.progress_callback = [](whisper_context*, whisper_state*, int p, void* data) {
    static_cast<Shared*>(data)->percent.store(p);
  };
  params.progress_callback_user_data = &shared;
  params.abort_callback = [](void* data) { return static_cast<Shared*>(data)->abort.load(); };
  params.abort_callback_user_data = &shared;

  int rc = 0;
  bool faulted = false;
  std::string fault;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      rc = whisper_full_with_state(model->context, state, params, samples.data(),
                                   static_cast<int>(samples.size()));
    } catch (const std::exception& e) {
      faulted = true;
      fault = e.what();
    } catch (...) { faulted = true; }
    done.store(true);
  });
  while (!done.load()) {
    if (cancelled && cancelled()) shared.abort.store(true);
    if (progress) progress(static_cast<float>(shared.percent.load()) / 100.0f);
    for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
  }
  worker.join();

  if (shared.abort.load() || (cancelled && cancelled())) return std::optional<TranscribedChunk>();
  if (faulted) {
    QLOG_WARN("whisper stopped unexpectedly: {}", fault.empty() ? "unknown fault" : fault);
    return std::unexpected(core::CoreError::invalid("transcription: whisper stopped unexpectedly"));
  }
  if (rc != 0)
    return std::unexpected(
        core::CoreError::invalid("transcription: the recognition failed (code " + std::to_string(rc) + ")"));
  if (progress) progress(1.0f);

  TranscribedChunk chunk;
  const int count = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (!text) continue;
    chunk.segments.push_back({std::string(text::trim_white_space(text::to_valid_utf8(text))),
                              whisper_full_get_segment_t0_from_state(state, i) * 10,
                              whisper_full_get_segment_t1_from_state(state, i) * 10});
  }
  if (lang) {
    chunk.language = lang;
  } else {
    int id = whisper_full_lang_id_from_state(state);
    const char* code = id >= 0 ? whisper_lang_str(id) : nullptr;
    if (code) chunk.language = std::string(code);
  }
  return std::optional<TranscribedChunk>(std::move(chunk));
}

}  // namespace quilo::ingest::media
