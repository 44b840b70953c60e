// Tests of the kernel's thread pool through its C entry points: the fixed partition, every item
// covered once, results independent of the thread count, nested and back-to-back loops, the
// thread count taken from ORV_THREADS, teams held for a stretch of loops, and a part that throws.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/thread_pool.h"
#include "platform/kernel_services.h"

namespace {

using orv::kernel::setPoolThreads;

// Restores the machine's thread count after a test that sets one.
struct ThreadCount {
    explicit ThreadCount(int threads) { setPoolThreads(threads); }
    ~ThreadCount() { setPoolThreads(0); }
};

// What each part saw: its range, and which items it visited.
struct Coverage {
    std::vector<std::atomic<int>> visits;
    std::vector<std::int64_t> first, last;
    Coverage(std::int64_t count, int parts)
        : visits(static_cast<std::size_t>(count)), first(parts, -1), last(parts, -1) {}
};

void coverRange(void* context, int part, std::int64_t first, std::int64_t last) {
    auto& c = *static_cast<Coverage*>(context);
    c.first[part] = first;
    c.last[part] = last;
    for (std::int64_t i = first; i < last; ++i) c.visits[i].fetch_add(1);
}

TEST(ThreadPool, EveryItemOnceInTheFixedPartition) {
    struct Case {
        const char* fault;
        std::int64_t count;
        int parts;
        int threads;
    };
    const Case cases[] = {
        {"SinglePartSkipsItems", 1000, 1, 4},
        {"UnevenCountLosesTheRemainder", 1003, 7, 4},
        {"MorePartsThanThreadsLeavesPartsUndone", 100003, 64, 3},
        {"MorePartsThanItemsRunsEmptyPartsWrong", 5, 16, 4},
        {"TwoThreadsDoubleVisit", 200000, 2, 2},
        {"OneThreadIgnoresParts", 999, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ThreadCount threads(c.threads);
        Coverage coverage(c.count, c.parts);
        parallel_for_ex(c.count, c.parts, coverRange, &coverage);
        for (std::int64_t i = 0; i < c.count; ++i)
            ASSERT_EQ(coverage.visits[i].load(), 1) << "item " << i;
        for (int k = 0; k < c.parts; ++k) {
            // Part k holds [count*k/parts, count*(k+1)/parts).
            EXPECT_EQ(coverage.first[k], c.count * k / c.parts) << "part " << k;
            EXPECT_EQ(coverage.last[k], c.count * (k + 1) / c.parts) << "part " << k;
        }
    }
}

// Per-part sums of values whose rounding depends on the order of addition, combined in part
// order: the same bits whatever the number of threads.
struct PartSums {
    const std::vector<double>* values;
    std::vector<double> sums;
};

void sumRange(void* context, int part, std::int64_t first, std::int64_t last) {
    auto& s = *static_cast<PartSums*>(context);
    double sum = 0.0;
    for (std::int64_t i = first; i < last; ++i) sum += (*s.values)[i];
    s.sums[part] = sum;
}

double combinedSum(const std::vector<double>& values, int parts) {
    PartSums s{&values, std::vector<double>(parts, 0.0)};
    parallel_for_ex(static_cast<std::int64_t>(values.size()), parts, sumRange, &s);
    double total = 0.0;
    for (double partial : s.sums) total += partial;
    return total;
}

TEST(ThreadPool, FixedPartitionGivesTheSameBitsOnAnyThreadCount) {
    std::vector<double> values;
    for (int i = 0; i < 100000; ++i) values.push_back(1.0 / (1.0 + i) * (i % 3 == 0 ? -1e8 : 1.0));
    // The reference: the same partition summed on this thread, part by part.
    const int parts = 32;
    double expected = 0.0;
    for (int k = 0; k < parts; ++k) {
        double sum = 0.0;
        const std::int64_t n = static_cast<std::int64_t>(values.size());
        for (std::int64_t i = n * k / parts; i < n * (k + 1) / parts; ++i) sum += values[i];
        expected += sum;
    }
    for (int threads : {1, 2, 3, 8}) {
        ThreadCount count(threads);
        EXPECT_EQ(combinedSum(values, parts), expected) << threads << " threads";
    }
}

// A loop started from inside a body runs on that thread and still covers its range.
struct Nested {
    std::vector<std::atomic<int>> visits = std::vector<std::atomic<int>>(1000);
};

void innerRange(void* context, int, std::int64_t first, std::int64_t last) {
    auto& n = *static_cast<Nested*>(context);
    for (std::int64_t i = first; i < last; ++i) n.visits[i].fetch_add(1);
}

void outerRange(void* context, int part, std::int64_t, std::int64_t) {
    // Each of the 4 outer parts runs an inner loop over its own quarter of the items.
    auto& n = *static_cast<Nested*>(context);
    struct Quarter {
        Nested* nested;
        int part;
    } q{&n, part};
    parallel_for_ex(
        250, 5,
        [](void* c, int, std::int64_t first, std::int64_t last) {
            auto& quarter = *static_cast<Quarter*>(c);
            innerRange(quarter.nested, 0, quarter.part * 250 + first, quarter.part * 250 + last);
        },
        &q);
}

TEST(ThreadPool, LoopInsideALoopRunsOnItsThread) {
    ThreadCount threads(4);
    Nested n;
    parallel_for_ex(4, 4, outerRange, &n);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(n.visits[i].load(), 1) << "item " << i;
}

// Many short loops in a row, as an iterative routine runs them: a thread that wakes late for a
// finished loop must not take (or lose) a part of the next one.
struct Tally {
    std::vector<std::int64_t> perPart;
};

void tallyRange(void* context, int part, std::int64_t first, std::int64_t last) {
    static_cast<Tally*>(context)->perPart[part] += last - first;
}

TEST(ThreadPool, BackToBackLoopsEachCompleteExactly) {
    ThreadCount threads(4);
    const int parts = 4;
    Tally tally{std::vector<std::int64_t>(parts, 0)};
    const int loops = 20000;
    for (int l = 0; l < loops; ++l) parallel_for_ex(1000 + l % 7, parts, tallyRange, &tally);
    std::int64_t total = 0, expected = 0;
    for (std::int64_t t : tally.perPart) total += t;
    for (int l = 0; l < loops; ++l) expected += 1000 + l % 7;
    EXPECT_EQ(total, expected);
}

int processorsAvailable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

TEST(ThreadPool, ThreadCountFromTheEnvironmentOrTheMachine) {
    struct Case {
        const char* fault;
        const char* setting;  // null: unset
        int expected;         // 0: the processors this process may use
    };
    const Case cases[] = {
        {"EnvironmentIgnored", "3", 3},    {"OneThreadRefused", "1", 1},
        {"ZeroTakenLiterally", "0", 0},    {"NegativeTakenLiterally", "-2", 0},
        {"TrailingTextAccepted", "4x", 0}, {"UnsetNotTheMachine", nullptr, 0},
    };
    const char* saved = std::getenv("ORV_THREADS");
    const std::string savedText = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        if (c.setting)
            setenv("ORV_THREADS", c.setting, 1);
        else
            unsetenv("ORV_THREADS");
        setPoolThreads(0);  // read again
        EXPECT_EQ(parallel_threads_ex(), c.expected == 0 ? processorsAvailable() : c.expected);
    }
    if (saved)
        setenv("ORV_THREADS", savedText.c_str(), 1);
    else
        unsetenv("ORV_THREADS");
    setPoolThreads(0);
}

TEST(ThreadPool, PartsWorthUsing) {
    ThreadCount threads(6);
    struct Case {
        const char* fault;
        std::int64_t count, minimumPerPart;
        int expected;
    };
    const Case cases[] = {
        {"SmallLoopSplitAnyway", 999, 1000, 1},  {"EmptyLoopHasNoPart", 0, 10, 1},
        {"PartsBelowTheMinimum", 3500, 1000, 3}, {"MorePartsThanThreads", 1000000, 10, 6},
        {"ZeroMinimumDividesByZero", 50, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(parallel_parts_ex(c.count, c.minimumPerPart), c.expected);
    }
}

// ----- teams -----

// What a team's leader runs: a list of loops, each checked for coverage and its partition.
struct TeamRun {
    struct Loop {
        std::int64_t count;
        int parts;
    };
    std::vector<Loop> loops;
    std::thread::id leaderThread;
    bool everyItemOnce = true;
    bool partitionKept = true;
};

void runTeamLoops(void* context) {
    auto& run = *static_cast<TeamRun*>(context);
    run.leaderThread = std::this_thread::get_id();
    for (const TeamRun::Loop& loop : run.loops) {
        Coverage coverage(loop.count, loop.parts);
        parallel_for_ex(loop.count, loop.parts, coverRange, &coverage);
        for (std::int64_t i = 0; i < loop.count; ++i)
            run.everyItemOnce &= coverage.visits[i].load() == 1;
        for (int k = 0; k < loop.parts; ++k)
            run.partitionKept &= coverage.first[k] == loop.count * k / loop.parts &&
                                 coverage.last[k] == loop.count * (k + 1) / loop.parts;
    }
}

TEST(ThreadTeam, LoopsOfATeamCoverTheFixedPartitionOnTheLeadersThread) {
    struct Case {
        const char* fault;
        int threads, members;
    };
    const Case cases[] = {
        {"OneMemberNeedsNoTeam", 4, 1},    {"TwoMembersSplitWrongly", 2, 2},
        {"OddTeamLosesTheLastPart", 3, 3}, {"MoreMembersThanThreadsWaitForever", 3, 8},
        {"EightMembersDoubleVisit", 8, 8}, {"OneThreadHasNoTeam", 1, 4},
    };
    const std::vector<TeamRun::Loop> loops = {
        {1000, 1},              // one part: on the leader
        {1003, 7},              // fewer or more parts than members, uneven
        {100003, 16}, {5, 16},  // empty parts
        {20000, 300},           // more parts than a team holds: in order, on the leader
        {999, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ThreadCount threads(c.threads);
        TeamRun run{loops, {}, true, true};
        parallel_team_ex(c.members, runTeamLoops, &run);
        EXPECT_EQ(run.leaderThread, std::this_thread::get_id());
        EXPECT_TRUE(run.everyItemOnce);
        EXPECT_TRUE(run.partitionKept);
        // The pool works as before once the team is over.
        Coverage after(5000, 5);
        parallel_for_ex(5000, 5, coverRange, &after);
        for (std::int64_t i = 0; i < 5000; ++i) ASSERT_EQ(after.visits[i].load(), 1) << i;
    }
}

// Many short loops in a row on one team: a member that sees a loop late, when its fields are
// already the next loop's, must not run (or lose) a part of either; per-part sums combined in
// part order give the bits of the same partition summed on one thread.
struct TeamSums {
    const std::vector<double>* values;
    int loops;
    bool sameBits = true;
    std::int64_t items = 0;
};

void sumManyLoops(void* context) {
    auto& t = *static_cast<TeamSums*>(context);
    const std::int64_t n = static_cast<std::int64_t>(t.values->size());
    for (int l = 0; l < t.loops; ++l) {
        const int parts = 1 + l % 9;
        const std::int64_t count = n - l % 5;
        PartSums s{t.values, std::vector<double>(parts, 0.0)};
        parallel_for_ex(count, parts, sumRange, &s);
        double total = 0.0, expected = 0.0;
        for (double partial : s.sums) total += partial;
        for (int k = 0; k < parts; ++k) {
            double sum = 0.0;
            for (std::int64_t i = count * k / parts; i < count * (k + 1) / parts; ++i)
                sum += (*t.values)[i];
            expected += sum;
        }
        t.sameBits &= total == expected;
        t.items += count;
    }
}

TEST(ThreadTeam, BackToBackLoopsGiveTheSameBitsOnAnyTeam) {
    std::vector<double> values;
    for (int i = 0; i < 2000; ++i) values.push_back(1.0 / (1.0 + i) * (i % 3 == 0 ? -1e8 : 1.0));
    const int loops = 20000;
    std::int64_t expectedItems = 0;
    for (int l = 0; l < loops; ++l) expectedItems += 2000 - l % 5;
    for (int members : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(members) + " members");
        ThreadCount threads(members);
        TeamSums t{&values, loops};
        parallel_team_ex(members, sumManyLoops, &t);
        EXPECT_TRUE(t.sameBits);
        EXPECT_EQ(t.items, expectedItems);
    }
}

// A team asked for where one cannot be had: inside a team's leader, inside a loop's body. The
// leader then runs at once, its loops as parallel_for_ex runs them there.
void leadInnerTeam(void* context) {
    TeamRun inner{{{3000, 6}, {10, 3}}, {}, true, true};
    parallel_team_ex(4, runTeamLoops, &inner);
    auto& outcome = *static_cast<std::vector<bool>*>(context);
    outcome.push_back(inner.everyItemOnce && inner.partitionKept &&
                      inner.leaderThread == std::this_thread::get_id());
}

void teamFromABody(void* context, int, std::int64_t, std::int64_t) {
    auto& outcomes = *static_cast<std::vector<std::vector<bool>>*>(context);
    static std::atomic<int> next{0};
    leadInnerTeam(&outcomes[next.fetch_add(1) % outcomes.size()]);
}

TEST(ThreadTeam, TeamInsideATeamOrABodyRunsItsLeaderAtOnce) {
    ThreadCount threads(4);
    std::vector<bool> nested;
    parallel_team_ex(4, leadInnerTeam, &nested);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_TRUE(nested[0]) << "a team inside a team";

    std::vector<std::vector<bool>> fromBodies(4);
    parallel_for_ex(4, 4, teamFromABody, &fromBodies);
    for (const std::vector<bool>& outcome : fromBodies) {
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_TRUE(outcome[0]) << "a team inside a body";
    }
}

// ----- a part that throws -----
//
// Every part of these loops waits (up to a deadline) until a second thread has entered the
// loop, so the loop is surely shared between the calling thread and a worker; then one part,
// on the thread the case names, throws std::bad_alloc while the others still work for a while.
// The exception must reach the caller, and only after every part has stopped.
struct SharedLoop {
    enum Where { Nowhere, OnCaller, OnWorker };
    Where thrower = Nowhere;
    std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<bool> thrown{false};
    std::atomic<int> running{0};

    std::size_t threadsSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
    void part() {
        running.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (threadsSeen() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const bool onCaller = std::this_thread::get_id() == caller;
        const bool throwHere = thrower == OnCaller ? onCaller : thrower == OnWorker && !onCaller;
        if (throwHere && !thrown.exchange(true)) {
            running.fetch_sub(1);
            throw std::bad_alloc();
        }
        // The others go on a while, so a caller that unwinds early finds them running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running.fetch_sub(1);
    }
};

void sharedPart(void* context, int, std::int64_t, std::int64_t) {
    static_cast<SharedLoop*>(context)->part();
}

// After a failed loop the pool still shares loops out (a failure on the calling thread must
// not leave it marked as inside a loop, which runs every later loop alone).
void expectLoopsStillShared() {
    SharedLoop after;
    EXPECT_EQ(parallel_for_ex(8, 8, sharedPart, &after), 0);
    EXPECT_GE(after.threadsSeen(), 2u) << "later loops run on the calling thread alone";
}

TEST(ThreadPool, APartThatThrowsReachesTheCallerAfterEveryPartHasStopped) {
    const struct Case {
        const char* fault;
        SharedLoop::Where thrower;
    } cases[] = {
        {"AWorkersThrowEndsTheProcess", SharedLoop::OnWorker},
        {"ACallersThrowLeavesWorkersRunning", SharedLoop::OnCaller},
    };
    ThreadCount threads(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SharedLoop loop;
        loop.thrower = c.thrower;
        bool caught = false;
        try {
            orv::kernel::parallelFor(8, 8, sharedPart, &loop);
        } catch (const std::bad_alloc&) {
            caught = true;
            EXPECT_EQ(loop.running.load(), 0) << "parts still ran when the failure left";
        }
        EXPECT_TRUE(caught);
        EXPECT_TRUE(loop.thrown.load());
        expectLoopsStillShared();
        // Through the C entry point nothing is thrown: the failure is its result.
        SharedLoop again;
        again.thrower = c.thrower;
        EXPECT_EQ(parallel_for_ex(8, 8, sharedPart, &again), 1);
        EXPECT_EQ(again.running.load(), 0);
        expectLoopsStillShared();
    }
}

TEST(ThreadPool, AThrowOnASingleThreadLeavesLaterLoopsShared) {
    {
        ThreadCount one(1);
        const auto throwing = [](void*, int part, std::int64_t, std::int64_t) {
            if (part == 2) throw std::bad_alloc();
        };
        EXPECT_THROW(orv::kernel::parallelFor(4, 4, throwing, nullptr), std::bad_alloc);
    }
    ThreadCount threads(4);
    expectLoopsStillShared();
}

// A team whose loop loses a member's part to an exception: the leader gets it from that loop;
// the leader's own exception then leaves the team only once its members have stopped.
struct FailingTeam {
    SharedLoop::Where thrower;
    bool loopFailed = false;
    bool partsStopped = false;
};

void leadFailingLoop(void* context) {
    auto& team = *static_cast<FailingTeam*>(context);
    SharedLoop loop;
    loop.thrower = team.thrower;
    try {
        orv::kernel::parallelFor(8, 8, sharedPart, &loop);
    } catch (const std::bad_alloc&) {
        team.loopFailed = true;
        team.partsStopped = loop.running.load() == 0;
    }
    throw std::runtime_error("the leader fails too");
}

TEST(ThreadTeam, AFailingPartOrLeaderReachesTheCallerAndFreesTheTeam) {
    ThreadCount threads(4);
    for (SharedLoop::Where thrower : {SharedLoop::OnWorker, SharedLoop::OnCaller}) {
        SCOPED_TRACE(thrower == SharedLoop::OnWorker ? "member throws" : "leader's part throws");
        FailingTeam team{thrower};
        EXPECT_THROW(orv::kernel::parallelTeam(4, leadFailingLoop, &team), std::runtime_error);
        EXPECT_TRUE(team.loopFailed);
        EXPECT_TRUE(team.partsStopped);
        EXPECT_EQ(parallel_team_ex(4, leadFailingLoop, &team), 1);
        expectLoopsStillShared();
    }
}

}  // namespace
