// The cheapest native calls NAN can make: the floor for what a pair of
// enterContext/exitContext calls can cost. Built only for the benchmarks.
#include <nan.h>
#include <uv.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define NOOP_HAS_CALLGRIND 1
#endif

namespace {

uint64_t lastTime = 0;

// noop(...) -> undefined
NAN_METHOD(noop) {}

// noopClock(...) -> undefined; reads the loop clock once, as each context call must
NAN_METHOD(noopClock) { lastTime = uv_hrtime(); }

// plainNoop(...) -> undefined; the same no-op as a plain V8 callback, without NAN's wrapper
void plainNoop(const v8::FunctionCallbackInfo<v8::Value>&) {}

// callgrindToggle() -> boolean; turns callgrind's collection on or off for
// this thread (a no-op outside valgrind), false when built without its header
void callgrindToggle(const v8::FunctionCallbackInfo<v8::Value>& info) {
#ifdef NOOP_HAS_CALLGRIND
  CALLGRIND_TOGGLE_COLLECT;
  info.GetReturnValue().Set(true);
#else
  info.GetReturnValue().Set(false);
#endif
}

NAN_MODULE_INIT(init) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  Nan::Set(target, Nan::New("noop").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(noop)).ToLocalChecked());
  Nan::Set(target, Nan::New("noopClock").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(noopClock)).ToLocalChecked());
  Nan::Set(target, Nan::New("plainNoop").ToLocalChecked(),
           Nan::GetFunction(v8::FunctionTemplate::New(isolate, plainNoop)).ToLocalChecked());
  Nan::Set(target, Nan::New("callgrindToggle").ToLocalChecked(),
           Nan::GetFunction(v8::FunctionTemplate::New(isolate, callgrindToggle)).ToLocalChecked());
}

}  // namespace

NAN_MODULE_WORKER_ENABLED(noop, init)
