#pragma once
// Our layer over ONNX Runtime's C API: the shared library is loaded at run time (dlopen and
// OrtGetApiBase), so nothing links against one library version. One environment serves the
// whole process; sessions run on the CPU. Every failure is a value carrying ONNX Runtime's
// own message (or the loader's).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::onnx {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The name the environment is created under.
inline constexpr std::string_view kEnvironmentName = "quilo";

// The process-wide environment: made by the first call (loading the library when needed) under
// a process-wide lock and kept, never released, for every later caller and every model. Fails
// with the loader's or ONNX Runtime's message; a later call tries again.
class Environment;
[[nodiscard]] Result<Environment*> environment();

// Graph optimisation levels as ONNX Runtime numbers them.
enum class GraphOptimization : std::uint8_t { Disabled = 0, Basic = 1, Extended = 2, Layout = 3, All = 99 };

struct SessionOptions {
  GraphOptimization optimization = GraphOptimization::Layout;
  // Threads that one operator may use; 0 counts as 1.
  std::uint64_t intra_op_threads = 1;
  // Ask ONNX Runtime's device selection to prefer the CPU. No other execution provider is ever
  // appended, so a session never runs on a GPU.
  bool prefer_cpu = true;
};

// Which step of making a session failed, so callers can word each failure their own way.
enum class SessionStage : std::uint8_t { Options, CpuPolicy, Create };

struct SessionError {
  SessionStage stage = SessionStage::Create;
  std::string message;
};

enum class ElementType : std::uint8_t { Float, Int64, Other };

// An input tensor on the CPU that owns its elements.
class Tensor {
 public:
  // Fails when the shape's element count differs from the data's length, or ONNX Runtime
  // refuses the tensor.
  [[nodiscard]] static Result<Tensor> int64(std::vector<std::int64_t> shape, std::vector<std::int64_t> data);
  [[nodiscard]] static Result<Tensor> float32(std::vector<std::int64_t> shape, std::vector<float> data);

  Tensor(Tensor&&) noexcept;
  Tensor& operator=(Tensor&&) noexcept;
  ~Tensor();

  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }

 private:
  friend class Session;
  Tensor() = default;
  void* value_ = nullptr;  // OrtValue*
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> ints_;
  std::vector<float> floats_;
};

struct NamedTensor {
  std::string_view name;
  const Tensor* tensor = nullptr;
};

// A float tensor copied out of a session's output.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// One output value of a run.
class Value {
 public:
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  // The elements and shape when the value is a tensor of 32-bit floats, else an error.
  [[nodiscard]] Result<FloatTensor> floats() const;

 private:
  friend class Session;
  explicit Value(void* value) : value_(value) {}
  void* value_ = nullptr;  // OrtValue*
};

// An inference session over one model file. A session may be run from several threads.
class Session {
 public:
  [[nodiscard]] static std::expected<Session, SessionError> create(Environment& env,
                                                                   const std::filesystem::path& model,
                                                                   const SessionOptions& options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<std::string>& input_names() const noexcept { return inputs_; }
  const std::vector<std::string>& output_names() const noexcept { return outputs_; }
  bool has_input(std::string_view name) const;

  // Runs with the given inputs (default run options) and returns the named outputs in order.
  [[nodiscard]] Result<std::vector<Value>> run(std::span<const NamedTensor> inputs,
                                               std::span<const std::string> outputs);

 private:
  Session() = default;
  void* session_ = nullptr;  // OrtSession*
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace quilo::onnx
