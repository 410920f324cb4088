// Parameter changes handed from whichever thread makes them to whichever
// thread next holds the processor's callback lock, without a lock of their
// own: a host may automate from its audio thread, which must never wait for a
// state save or restore running on another thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

class PendingParameterChanges
{
public:
    static constexpr int parameterCount = 7;

    struct Change
    {
        int index = 0;
        float value = 0.0f;
        uint64_t arrival = 0;  // counts up from 1 in the order the changes were posted
    };
    using Changes = std::array<Change, parameterCount>;

    // Any thread, never waits. A second change of a parameter before the
    // next take replaces the first: every change overwrites its fields, so
    // only the latest value matters.
    void post (int index, float value) noexcept
    {
        const uint64_t arrival = arrivals.fetch_add (1, std::memory_order_relaxed) + 1;
        uint32_t bits;
        std::memcpy (&bits, &value, sizeof bits);
        words[static_cast<size_t> (index)].store (pendingMark | ((arrival & arrivalMask) << 32) | bits,
                                                  std::memory_order_release);
    }

    // Takes every posted change into `out` and returns how many there are.
    // One taker at a time (the caller holds the callback lock); a change
    // posted meanwhile is either taken whole or left for the next take. The
    // words are not taken at one instant, so a change can be taken after one
    // posted later: the caller orders them by their arrival.
    int take (Changes& out) noexcept
    {
        int count = 0;
        for (int i = 0; i < parameterCount; ++i)
        {
            auto& word = words[static_cast<size_t> (i)];
            if (word.load (std::memory_order_relaxed) == 0)
                continue;
            const uint64_t taken = word.exchange (0, std::memory_order_acquire);
            if (taken == 0)
                continue;
            const auto bits = static_cast<uint32_t> (taken);
            Change change;
            change.index = i;
            std::memcpy (&change.value, &bits, sizeof bits);
            change.arrival = (taken >> 32) & arrivalMask;
            out[static_cast<size_t> (count++)] = change;
        }
        if (count == 0)
            return 0;
        // Each word keeps the low 31 bits of its arrival; the counter, read
        // after the words, is at most a few posts ahead of any of them, which
        // gives back the whole number (it is never 2^31 posts ahead).
        const uint64_t latest = arrivals.load (std::memory_order_relaxed);
        for (int k = 0; k < count; ++k)
            out[static_cast<size_t> (k)].arrival = latest - ((latest - out[static_cast<size_t> (k)].arrival) & arrivalMask);
        return count;
    }

private:
    static constexpr uint64_t pendingMark = uint64_t { 1 } << 63;
    static constexpr uint64_t arrivalMask = (uint64_t { 1 } << 31) - 1;

    std::atomic<uint64_t> arrivals { 0 };
    // Per parameter: 0 when nothing is pending, else the pending mark, the
    // arrival's low 31 bits and the value's bits.
    std::array<std::atomic<uint64_t>, parameterCount> words {};
};
