/*
 * Keeps the port lock of each device object in a map keyed by the object's address, and the
 * devices an enumeration found busy, both guarded by one mutex that GetBusyDevices also takes.
 */
#include "transport/DeviceLocks.h"

#include <map>
#include <mutex>
#include <vector>

namespace zel::transport {

namespace {

std::mutex g_mutex;
std::map<const CZelUsbDevice*, std::shared_ptr<zel::platform::PortLock>> g_locks;
std::vector<zel::BusyDevice> g_busy;

}  // namespace

void KeepPortLock(const CZelUsbDevice* device, std::shared_ptr<zel::platform::PortLock> lock) {
    std::lock_guard guard(g_mutex);
    // A second lock kept for the same device replaces the first, dropping its reference.
    g_locks[device] = std::move(lock);
}

void ReleasePortLock(const CZelUsbDevice* device) {
    // The lock is moved out here so that it is dropped at return, after the mutex has been
    // released.
    std::shared_ptr<zel::platform::PortLock> lock;
    {
        std::lock_guard guard(g_mutex);
        auto found = g_locks.find(device);
        if (found == g_locks.end()) return;
        lock = std::move(found->second);
        g_locks.erase(found);
    }
}

void NoteBusyDevice(const zel::BusyDevice& device) {
    std::lock_guard guard(g_mutex);
    g_busy.push_back(device);
}

void ClearBusyDevices() {
    std::lock_guard guard(g_mutex);
    g_busy.clear();
}

}  // namespace zel::transport

std::vector<zel::BusyDevice> zel::GetBusyDevices() {
    std::lock_guard guard(zel::transport::g_mutex);
    return zel::transport::g_busy;
}

std::wstring zel::GetDeviceLockFolder() { return zel::platform::Current().LockFolder(); }
