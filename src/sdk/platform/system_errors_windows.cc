/*
 * Translates Winsock error numbers to errno values and gives those values fixed English texts. The
 * two functions work in sequence: errnoDescription knows only errno constants, so a WSA number has
 * to go through errnoFromSocketError first.
 */
#include "sdk/platform/system_errors.h"

// clang-format off
#include <winsock2.h>
// clang-format on

#include <cerrno>

namespace sdk::platform {

int errnoFromSocketError(int error) {
  switch (error) {
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETRESET: return ENETRESET;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEACCES: return EACCES;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEMFILE: return EMFILE;
    case WSAENOTCONN: return ENOTCONN;
    // Shares its value with a broken pipe, so a send after shutdown reads "Broken pipe" in
    // errnoDescription.
    case WSAESHUTDOWN: return EPIPE;
    // A number without a mapping comes back as it is, so the caller still has the system's own
    // code to report.
    default: return error;
  }
}

// The GNU C library's texts, for the errors a connection can end with.
const char* errnoDescription(int err) {
  switch (err) {
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNABORTED: return "Software caused connection abort";
    case ETIMEDOUT: return "Connection timed out";
    case ENETUNREACH: return "Network is unreachable";
    case EHOSTUNREACH: return "No route to host";
    case ENETDOWN: return "Network is down";
    case ENETRESET: return "Network dropped connection on reset";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EADDRINUSE: return "Address already in use";
    case EACCES: return "Permission denied";
    case ENOBUFS: return "No buffer space available";
    case EMFILE: return "Too many open files";
    case ENOTCONN: return "Transport endpoint is not connected";
    case EPIPE: return "Broken pipe";
    // Callers must be ready for null, which is also the result for 0.
    default: return nullptr;
  }
}

}  // namespace sdk::platform
