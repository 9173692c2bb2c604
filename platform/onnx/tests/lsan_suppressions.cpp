// ONNX Runtime keeps a few allocations for the life of the process that the leak checker cannot
// see from our side; what our code allocates is still checked.
// The sanitizer runtime looks this function up by its reserved name.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libonnxruntime.so\n";
}
