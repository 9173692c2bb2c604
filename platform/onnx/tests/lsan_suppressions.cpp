// ONNX Runtime keeps a few allocations for the life of the process that the leak checker cannot
// see from our side; what our code allocates is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
