// orb_lockholder run as another process holding a cross-process lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fennick::test {

class LockHolder {
  public:
    explicit LockHolder(const std::vector<std::string>& args);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // True once the holder has the lock.
    bool held();
    void release();

  private:
    std::string readLine();

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace fennick::test
