// ThreadSanitizer builds of this binary: reports raised inside Debian's cpp-httplib, which the
// stand-in query service runs on, are not ours to act on. That shared library is built without
// the sanitizer, so the acquire loads it inlines (function-local static guards, reference counts)
// are invisible and the memcmp/memcpy its worker threads make show up as races. The plugin's own
// code stays fully checked: only calls made from that library are passed over.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
