// The debug marker and log are at fixed paths in /tmp, shared by every agent on the machine. The
// tests of this binary may run from several build trees at once (and ctest's RESOURCE_LOCK only
// orders the tests of one run), so each test process holds one machine-wide lock while it runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

class MachineLock : public testing::Environment {
public:
    void SetUp() override
    {
        fd_ = open("/tmp/kw-agent-e2e.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0) << "cannot open the machine lock: " << std::strerror(errno);
        int rc = 0;
        while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        ASSERT_EQ(rc, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);  // releases the lock
        }
    }

private:
    int fd_ = -1;
};

[[maybe_unused]] testing::Environment* const gLock = testing::AddGlobalTestEnvironment(new MachineLock);

}  // namespace
