// Counts the heap allocations and mutex locks the calling thread makes while
// a probe is alive: what the audio thread must never do. The engine tests'
// executable routes malloc and its relatives, and pthread_mutex_lock, through
// counters of its own (audio_thread_probe.cpp); other threads, and this
// thread outside a probe, are not counted.
#pragma once

class AudioThreadProbe {
public:
    AudioThreadProbe();
    ~AudioThreadProbe();
    AudioThreadProbe(const AudioThreadProbe&) = delete;
    AudioThreadProbe& operator=(const AudioThreadProbe&) = delete;

    long allocations() const;
    long locks() const;
};
