// Start-up against the process's limits, and the text of an error a limit caused.
#include "kernel/core/process_limits.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "kernel/core/constants.h"
#include "kernel/messages/catalog.h"

namespace orv::kernel {
namespace {

// Where the hard limit on open files is unlimited the system still caps it (nr_open, 2^20 by
// default); asking for more would fail.
constexpr rlim_t kMostOpenFiles = rlim_t{1} << 20;

void raiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? kMostOpenFiles : files.rlim_max;
    if (raised.rlim_cur > files.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
}

bool underFileSizeLimit() {
    rlimit size{};
    return ::getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void prepareProcessLimits() {
    ::signal(SIGXFSZ, SIG_IGN);
    raiseOpenFileLimit();
}

std::string systemErrorText(int code) {
    std::string text = std::strerror(code);
    if (code == EFBIG && underFileSizeLimit())
        text += ": " + messageText(kCommonCatalog, MessageSpace::Message, kMsgFileSizeLimit);
    return text;
}

}  // namespace orv::kernel
