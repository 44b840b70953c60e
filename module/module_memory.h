// Module memory: every array the module holds comes from the kernel allocator under the module's
// owner tag, so that the memory limit, error 43 and FreeModuleMemory after a halt cover it.
#ifndef ORV_MODULE_MODULE_MEMORY_H
#define ORV_MODULE_MODULE_MEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "module/module_state.h"
#include "platform/kernel_services.h"

// Resizes buffer to count elements (at least one, so that an empty by-group still has a valid
// array), filled with zeros unless zeroFill is false. False when memory ran out; the buffer is
// then unchanged.
template <typename T>
bool ResizeModuleBuffer(T*& buffer, std::size_t count, bool zeroFill = true) {
    const std::size_t elements = std::max<std::size_t>(count, 1);
    void* raw = buffer;
    // Zeros are asked of the kernel: a fresh block that the system hands over zeroed, rather
    // than the old one written over with them.
    const int obtained = zeroFill ? obtain_zeroed_mem_ex(&raw, elements, sizeof(T), kModuleNumber)
                                  : reallocate_mem_ex(&raw, elements, sizeof(T), kModuleNumber);
    if (!obtained) return false;
    buffer = static_cast<T*>(raw);
    return true;
}

// A new zero-filled array of count elements (at least one), or null when memory ran out.
// Released with ReleaseModuleArray on every path out.
template <typename T>
T* ObtainModuleArray(std::size_t count) {
    T* array = nullptr;
    return ResizeModuleBuffer(array, count) ? array : nullptr;
}

// Frees the array (a null pointer is accepted) and sets the pointer to null.
template <typename T>
void ReleaseModuleArray(T*& pointer) {
    void* raw = pointer;
    free_mem_ex(&raw);
    pointer = nullptr;
}

// An array obtained for the length of a scope and released when the scope ends (a halt that
// jumps over the release is covered by FreeModuleMemory in CORR).
template <typename T>
struct ModuleArrayHolder {
    explicit ModuleArrayHolder(std::size_t count) : array(ObtainModuleArray<T>(count)) {}
    ~ModuleArrayHolder() { ReleaseModuleArray(array); }
    ModuleArrayHolder(const ModuleArrayHolder&) = delete;
    ModuleArrayHolder& operator=(const ModuleArrayHolder&) = delete;
    T* array;
};

#endif  // ORV_MODULE_MODULE_MEMORY_H
