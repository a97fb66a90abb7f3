#include "thread.h"

#include <system_error>
#include <thread>

int BeginThread(void (*proc)(void*), void* arg) {
    try {
        std::thread(proc, arg).detach();
    } catch (const std::system_error&) {
        return -1;
    }
    return 0;
}
