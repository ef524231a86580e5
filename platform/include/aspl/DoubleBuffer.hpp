// A value that real-time threads read without locks while other threads replace it. Readers
// never wait; a writer waits until no reader is left on the buffer it is about to reuse.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace aspl {

template <class T>
class DoubleBuffer {
public:
    class ReadLock {
    public:
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;
        ReadLock(ReadLock&& other) noexcept : buffer_(other.buffer_), index_(other.index_)
        {
            other.buffer_ = nullptr;
        }
        ~ReadLock()
        {
            if (buffer_ != nullptr) {
                buffer_->readers_[index_].fetch_sub(1, std::memory_order_seq_cst);
            }
        }

        const T& GetReference() const { return buffer_->values_[index_]; }

    private:
        friend class DoubleBuffer;
        ReadLock(const DoubleBuffer* buffer, int index) : buffer_(buffer), index_(index) {}

        const DoubleBuffer* buffer_;
        int index_;
    };

    DoubleBuffer() = default;
    explicit DoubleBuffer(const T& value) : values_{value, value} {}
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    // Lock-free and allocation-free; the reference stays valid while the lock lives.
    ReadLock GetReadLock() const
    {
        for (;;) {
            const int index = current_.load(std::memory_order_seq_cst);
            readers_[index].fetch_add(1, std::memory_order_seq_cst);
            if (current_.load(std::memory_order_seq_cst) == index) {
                return ReadLock(this, index);
            }
            readers_[index].fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    // A copy of the current value (allocates for container types: not for real-time threads).
    T Get() const
    {
        auto lock = GetReadLock();
        return lock.GetReference();
    }

    // Publishes the value, then brings the other buffer up to date too, so that nothing of
    // the old value (a removed object's last reference, say) stays behind in it.
    template <class V>
    void Set(V&& value)
    {
        std::lock_guard lock(writeMutex_);
        const int previous = current_.load(std::memory_order_seq_cst);
        const int next = 1 - previous;
        WaitForReaders(next);
        values_[next] = std::forward<V>(value);
        current_.store(next, std::memory_order_seq_cst);
        WaitForReaders(previous);
        values_[previous] = values_[next];
    }

private:
    void WaitForReaders(int index) const
    {
        while (readers_[index].load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }

public:

private:
    T values_[2]{};
    std::atomic<int> current_{0};
    mutable std::atomic<int> readers_[2]{0, 0};
    std::mutex writeMutex_;
};

}  // namespace aspl
