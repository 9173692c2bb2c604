#include "quilo/onnx/runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <mutex>
#include <utility>

#include "quilo/log/log.hpp"

namespace quilo::onnx {

namespace {

constexpr std::string_view kLogTarget = "onnxruntime";

// The oldest API version with everything used here (the device selection policy came last).
constexpr std::uint32_t kApiVersion = 22;

const OrtApi* g_api = nullptr;

// ONNX Runtime's own warnings and errors go to our log under its target.
void forward_log(void*, OrtLoggingLevel severity, const char*, const char*, const char*,
                 const char* message) {
  if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    QLOG_ERROR("{}", message ? message : "");
  } else {
    QLOG_WARN("{}", message ? message : "");
  }
}

// Takes the status's message and releases the status.
std::string take_message(OrtStatus* status) {
  std::string text = g_api->GetErrorMessage(status);
  g_api->ReleaseStatus(status);
  return text;
}

[[nodiscard]] Result<const OrtApi*> load_api() {
  if (g_api) return g_api;
  std::vector<std::string> candidates;
#ifdef QUILO_ONNXRUNTIME_DIR
  candidates.push_back(std::string(QUILO_ONNXRUNTIME_DIR) + "/libonnxruntime.so.1");
#endif
  candidates.emplace_back("libonnxruntime.so.1");
  std::string failures;
  void* handle = nullptr;
  for (const auto& path : candidates) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    const char* why = dlerror();
    if (!failures.empty()) failures += "; ";
    failures += why ? why : path;
  }
  if (!handle) return std::unexpected(Error{failures});
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return std::unexpected(Error{"the ONNX Runtime library has no OrtGetApiBase"});
  const OrtApiBase* base = get_base();
  const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr;
  if (!api) {
    return std::unexpected(Error{fmt::format("ONNX Runtime {} does not offer API version {}",
                                             base ? base->GetVersionString() : "?", kApiVersion)});
  }
  // The library stays loaded for the life of the process.
  g_api = api;
  return api;
}

}  // namespace

class Environment {
 public:
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
};

Result<Environment*> environment() {
  static std::mutex mutex;
  static Environment* slot = nullptr;
  std::lock_guard lock(mutex);
  if (slot) return slot;
  auto api = load_api();
  if (!api) return std::unexpected(api.error());
  OrtEnv* env = nullptr;
  if (OrtStatus* st = (*api)->CreateEnvWithCustomLogger(forward_log, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                        std::string(kEnvironmentName).c_str(), &env)) {
    return std::unexpected(Error{take_message(st)});
  }
  OrtMemoryInfo* cpu = nullptr;
  if (OrtStatus* st = (*api)->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu)) {
    (*api)->ReleaseEnv(env);
    return std::unexpected(Error{take_message(st)});
  }
  slot = new Environment{env, cpu};
  return slot;
}

// ---- tensors ----

namespace {

[[nodiscard]] Result<std::size_t> element_count(const std::vector<std::int64_t>& shape) {
  std::size_t count = 1;
  for (auto d : shape) {
    if (d < 0) return std::unexpected(Error{"a tensor dimension is negative"});
    if (__builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) {
      return std::unexpected(Error{"a tensor shape is too large"});
    }
  }
  return count;
}

}  // namespace

Tensor::Tensor(Tensor&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)),
      shape_(std::move(other.shape_)),
      ints_(std::move(other.ints_)),
      floats_(std::move(other.floats_)) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    if (value_) g_api->ReleaseValue(static_cast<OrtValue*>(value_));
    value_ = std::exchange(other.value_, nullptr);
    shape_ = std::move(other.shape_);
    ints_ = std::move(other.ints_);
    floats_ = std::move(other.floats_);
  }
  return *this;
}

Tensor::~Tensor() {
  if (value_) g_api->ReleaseValue(static_cast<OrtValue*>(value_));
}

namespace {

template <class T>
[[nodiscard]] Result<void*> make_value(std::vector<std::int64_t>& shape, std::vector<T>& data,
                                       ONNXTensorElementDataType type) {
  auto env = environment();
  if (!env) return std::unexpected(env.error());
  auto count = element_count(shape);
  if (!count) return std::unexpected(count.error());
  if (*count != data.size()) {
    return std::unexpected(Error{fmt::format("a tensor of {} elements was given {}", *count, data.size())});
  }
  OrtValue* value = nullptr;
  // The tensor reads the vector's own storage, which moves with the Tensor unchanged.
  if (OrtStatus* st = g_api->CreateTensorWithDataAsOrtValue((*env)->cpu, data.data(), data.size() * sizeof(T),
                                                            shape.data(), shape.size(), type, &value)) {
    return std::unexpected(Error{take_message(st)});
  }
  return value;
}

}  // namespace

Result<Tensor> Tensor::int64(std::vector<std::int64_t> shape, std::vector<std::int64_t> data) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.ints_ = std::move(data);
  auto value = make_value(t.shape_, t.ints_, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!value) return std::unexpected(value.error());
  t.value_ = *value;
  return t;
}

Result<Tensor> Tensor::float32(std::vector<std::int64_t> shape, std::vector<float> data) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.floats_ = std::move(data);
  auto value = make_value(t.shape_, t.floats_, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!value) return std::unexpected(value.error());
  t.value_ = *value;
  return t;
}

// ---- output values ----

Value::Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (value_) g_api->ReleaseValue(static_cast<OrtValue*>(value_));
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

Value::~Value() {
  if (value_) g_api->ReleaseValue(static_cast<OrtValue*>(value_));
}

Result<FloatTensor> Value::floats() const {
  auto* value = static_cast<OrtValue*>(value_);
  if (!value) return std::unexpected(Error{"the output has no value"});
  int is_tensor = 0;
  if (OrtStatus* st = g_api->IsTensor(value, &is_tensor)) return std::unexpected(Error{take_message(st)});
  if (!is_tensor) return std::unexpected(Error{"the output is not a tensor"});
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* st = g_api->GetTensorTypeAndShape(value, &info))
    return std::unexpected(Error{take_message(st)});
  struct Release {
    OrtTensorTypeAndShapeInfo* info;
    ~Release() { g_api->ReleaseTensorTypeAndShapeInfo(info); }
  } release{info};
  ONNXTensorElementDataType type{};
  if (OrtStatus* st = g_api->GetTensorElementType(info, &type))
    return std::unexpected(Error{take_message(st)});
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(Error{
        fmt::format("the output holds elements of type {}, not 32-bit floats", static_cast<int>(type))});
  }
  std::size_t rank = 0;
  if (OrtStatus* st = g_api->GetDimensionsCount(info, &rank)) return std::unexpected(Error{take_message(st)});
  FloatTensor out;
  out.shape.resize(rank);
  if (OrtStatus* st = g_api->GetDimensions(info, out.shape.data(), rank)) {
    return std::unexpected(Error{take_message(st)});
  }
  std::size_t count = 0;
  if (OrtStatus* st = g_api->GetTensorShapeElementCount(info, &count)) {
    return std::unexpected(Error{take_message(st)});
  }
  if (count > 0) {
    void* data = nullptr;
    if (OrtStatus* st = g_api->GetTensorMutableData(value, &data))
      return std::unexpected(Error{take_message(st)});
    const auto* first = static_cast<const float*>(data);
    out.data.assign(first, first + count);
  }
  return out;
}

// ---- sessions ----

namespace {

[[nodiscard]] Result<std::vector<std::string>> names(OrtSession* session, bool inputs) {
  std::size_t count = 0;
  OrtStatus* st =
      inputs ? g_api->SessionGetInputCount(session, &count) : g_api->SessionGetOutputCount(session, &count);
  if (st) return std::unexpected(Error{take_message(st)});
  OrtAllocator* alloc = nullptr;
  st = g_api->GetAllocatorWithDefaultOptions(&alloc);
  if (st) return std::unexpected(Error{take_message(st)});
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    st = inputs ? g_api->SessionGetInputName(session, i, alloc, &name)
                : g_api->SessionGetOutputName(session, i, alloc, &name);
    if (st) return std::unexpected(Error{take_message(st)});
    out.emplace_back(name);
    st = g_api->AllocatorFree(alloc, name);
    if (st) g_api->ReleaseStatus(st);
  }
  return out;
}

}  // namespace

std::expected<Session, SessionError> Session::create(Environment& env, const std::filesystem::path& model,
                                                     const SessionOptions& options) {
  OrtSessionOptions* opts = nullptr;
  if (OrtStatus* st = g_api->CreateSessionOptions(&opts)) {
    return std::unexpected(SessionError{SessionStage::Options, take_message(st)});
  }
  struct Release {
    OrtSessionOptions* opts;
    ~Release() { g_api->ReleaseSessionOptions(opts); }
  } release{opts};
  if (OrtStatus* st = g_api->SetSessionGraphOptimizationLevel(
          opts, static_cast<GraphOptimizationLevel>(static_cast<int>(options.optimization)))) {
    return std::unexpected(SessionError{SessionStage::Options, take_message(st)});
  }
  const std::uint64_t threads = options.intra_op_threads == 0 ? 1 : options.intra_op_threads;
  const int capped = threads > 1024 ? 1024 : static_cast<int>(threads);
  if (OrtStatus* st = g_api->SetIntraOpNumThreads(opts, capped)) {
    return std::unexpected(SessionError{SessionStage::Options, take_message(st)});
  }
  if (options.prefer_cpu) {
    if (OrtStatus* st =
            g_api->SessionOptionsSetEpSelectionPolicy(opts, OrtExecutionProviderDevicePolicy_PREFER_CPU)) {
      return std::unexpected(SessionError{SessionStage::CpuPolicy, take_message(st)});
    }
  }
  Session session;
  OrtSession* raw = nullptr;
  if (OrtStatus* st = g_api->CreateSession(env.env, model.c_str(), opts, &raw)) {
    return std::unexpected(SessionError{SessionStage::Create, take_message(st)});
  }
  session.session_ = raw;
  auto inputs = names(raw, true);
  if (!inputs) return std::unexpected(SessionError{SessionStage::Create, inputs.error().message});
  auto outputs = names(raw, false);
  if (!outputs) return std::unexpected(SessionError{SessionStage::Create, outputs.error().message});
  session.inputs_ = std::move(*inputs);
  session.outputs_ = std::move(*outputs);
  return session;
}

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_) g_api->ReleaseSession(static_cast<OrtSession*>(session_));
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() {
  if (session_) g_api->ReleaseSession(static_cast<OrtSession*>(session_));
}

bool Session::has_input(std::string_view name) const {
  for (const auto& n : inputs_) {
    if (n == name) return true;
  }
  return false;
}

Result<std::vector<Value>> Session::run(std::span<const NamedTensor> inputs,
                                        std::span<const std::string> outputs) {
  std::vector<std::string> input_names;
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  input_names.reserve(inputs.size());
  for (const auto& in : inputs) {
    if (!in.tensor || !in.tensor->value_)
      return std::unexpected(Error{fmt::format("input {} has no tensor", in.name)});
    input_names.emplace_back(in.name);
    in_values.push_back(static_cast<const OrtValue*>(in.tensor->value_));
  }
  for (const auto& n : input_names) in_names.push_back(n.c_str());
  std::vector<const char*> out_names;
  for (const auto& n : outputs) out_names.push_back(n.c_str());
  std::vector<OrtValue*> out_values(outputs.size(), nullptr);
  if (OrtStatus* st =
          g_api->Run(static_cast<OrtSession*>(session_), nullptr, in_names.data(), in_values.data(),
                     in_values.size(), out_names.data(), out_names.size(), out_values.data())) {
    return std::unexpected(Error{take_message(st)});
  }
  std::vector<Value> result;
  result.reserve(out_values.size());
  for (auto* v : out_values) result.push_back(Value(v));
  return result;
}

}  // namespace quilo::onnx
