// The kernel's module memory: zeroed blocks (small ones from the heap, large ones mappings of
// their own) really hold zeros, also in place of a block written before; a mapped block keeps
// its contents when resized; a refused request leaves the block held as it was; and every
// kind is released by free_mem_ex and FreeModuleMemory.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kernel/core/memory.h"
#include "kernel/core/settings.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kOwner = 77;

struct BlockCase {
    const char* name;
    std::size_t elements;  // doubles
};

// Below and above the size from which a zeroed block is a mapping of its own (4 MB).
const BlockCase kBlocks[] = {
    {"a small block from the heap", 1000},
    {"a large block mapped on its own", std::size_t{3} << 20},
};

std::size_t nonZero(const double* values, std::size_t count) {
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) found += values[k] != 0.0 ? 1 : 0;
    return found;
}

class ModuleMemoryTest : public testing::Test {
protected:
    void SetUp() override { settings() = Settings{}; }
    void TearDown() override {
        FreeModuleMemory(kOwner);
        settings() = Settings{};
    }
};

TEST_F(ModuleMemoryTest, ZeroedBlocksHoldZerosAlsoInPlaceOfAWrittenOne) {
    for (const BlockCase& c : kBlocks) {
        void* raw = nullptr;
        ASSERT_TRUE(obtain_zeroed_mem_ex(&raw, c.elements, sizeof(double), kOwner)) << c.name;
        auto* values = static_cast<double*>(raw);
        EXPECT_EQ(nonZero(values, c.elements), 0u) << c.name;
        for (std::size_t k = 0; k < c.elements; ++k) values[k] = 1.0 + static_cast<double>(k);
        ASSERT_TRUE(obtain_zeroed_mem_ex(&raw, c.elements, sizeof(double), kOwner)) << c.name;
        EXPECT_EQ(nonZero(static_cast<double*>(raw), c.elements), 0u) << c.name;
        EXPECT_EQ(bytesHeldBy(kOwner), c.elements * sizeof(double)) << c.name;
        EXPECT_EQ(allocationsHeldBy(kOwner), 1u) << c.name;
        free_mem_ex(&raw);
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(bytesHeldBy(kOwner), 0u) << c.name;
    }
}

TEST_F(ModuleMemoryTest, AResizedBlockKeepsItsContentsWhateverItsKind) {
    for (const BlockCase& c : kBlocks) {
        void* raw = nullptr;
        ASSERT_TRUE(obtain_zeroed_mem_ex(&raw, c.elements, sizeof(double), kOwner)) << c.name;
        for (std::size_t k = 0; k < c.elements; ++k)
            static_cast<double*>(raw)[k] = static_cast<double>(k);
        for (const std::size_t size : {2 * c.elements, c.elements / 2}) {
            ASSERT_TRUE(reallocate_mem_ex(&raw, size, sizeof(double), kOwner)) << c.name;
            const auto* values = static_cast<const double*>(raw);
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < std::min(size, c.elements / 2); ++k)
                wrong += values[k] == static_cast<double>(k) ? 0 : 1;
            EXPECT_EQ(wrong, 0u) << c.name << ", resized to " << size;
            EXPECT_EQ(bytesHeldBy(kOwner), size * sizeof(double)) << c.name;
        }
        FreeModuleMemory(kOwner);
        EXPECT_EQ(allocationsHeldBy(kOwner), 0u) << c.name;
    }
}

TEST_F(ModuleMemoryTest, ARefusedZeroedBlockLeavesTheOldOneHeldAsItWas) {
    for (const BlockCase& c : kBlocks) {
        const std::size_t bytes = c.elements * sizeof(double);
        void* raw = nullptr;
        ASSERT_TRUE(obtain_zeroed_mem_ex(&raw, c.elements, sizeof(double), kOwner)) << c.name;
        static_cast<double*>(raw)[0] = 5.0;
        settings().memoryLimitBytes = bytes + bytes / 2;
        void* kept = raw;
        EXPECT_FALSE(obtain_zeroed_mem_ex(&raw, 2 * c.elements, sizeof(double), kOwner)) << c.name;
        EXPECT_EQ(raw, kept) << c.name;
        EXPECT_EQ(static_cast<double*>(raw)[0], 5.0) << c.name;
        EXPECT_EQ(bytesHeldBy(kOwner), bytes) << c.name;
        // Within the limit, the old block counts as given back.
        EXPECT_TRUE(obtain_zeroed_mem_ex(&raw, c.elements + c.elements / 4, sizeof(double), kOwner))
            << c.name;
        settings().memoryLimitBytes = 0;
        FreeModuleMemory(kOwner);
    }
}

}  // namespace
}  // namespace orv::kernel
