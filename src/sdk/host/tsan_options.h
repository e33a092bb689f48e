#pragma once
// ThreadSanitizer settings for every program that speaks the plugin protocol (plugins built on
// serve(), the host side in tools and tests). Included by the files those programs always link;
// compiled only into ThreadSanitizer builds.
//
// gRPC, protobuf and Abseil come from Debian, built without ThreadSanitizer: their own locking
// is invisible to it, so the memory calls they make (memcpy, memmove) on their own data would be
// reported as races. The same goes for gRPC's header code that our binaries compile in but that
// runs only inside gRPC's own hand-offs (the request record of a call to an unknown method is
// made on one gRPC thread and freed on another; a callback call's handler state is set up on one
// gRPC thread and read by the completion on another). Our code stays fully checked.

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((used, visibility("default"))) inline const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

extern "C" __attribute__((used, visibility("default"))) inline const char* __tsan_default_suppressions() {
  return "race:grpc::Server::SyncRequest::~SyncRequest\n"
         "race:grpc::internal::InterceptorBatchMethodsImpl::InterceptorBatchMethodsImpl\n"
         "race:grpc::internal::CallbackUnaryHandler\n"
         "race:grpc::internal::CallbackServerStreamingHandler\n"
         "race:grpc::internal::CallbackWithSuccessTag\n";
}
#endif
