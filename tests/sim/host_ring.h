// What the library's capture does with the stand-in, done by hand: a host
// buffer whose pages the driver locks, a descriptor chain in the driver's DMA
// memory closed into a ring, a channel programmed and started through BAR 0,
// and halves polled, checked and handed back.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "board/registers.h"
#include "sim_fixture.h"

namespace sim::test {

namespace reg = board::reg;

// Waits for pred with a generous bound, so that a broken engine fails the
// test instead of hanging it. Not a time measurement.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

inline std::uint32_t AtomicLoad(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_acquire);
}

class HostRing {
public:
    // A buffer of `descriptors` pages on the board behind h, BAR 0 at bar0,
    // driven through channel `channel`; halves of descriptors / 2 pages.
    HostRing(platform::Handle h, std::uint8_t* bar0, std::uint32_t descriptors, std::uint32_t channel = 0)
        : h_(h), bar0_(bar0), count_(descriptors), channel_(channel) {
        size_ = count_ * proto::kPageSize;
        buffer_ = static_cast<std::uint8_t*>(platform::VirtualAlloc(
            nullptr, size_, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite));
        if (!buffer_) return;
        lock_.userAddress = reinterpret_cast<std::uintptr_t>(buffer_);
        lock_.size = size_;
        lock_.pageCount = proto::PageCount(size_);
        lock_.byte17 = 1;
        pages_.resize(lock_.pageCount);
        if (Command(h_, proto::kVemoLockPageList, &lock_, sizeof lock_, pages_.data(),
                    static_cast<std::uint32_t>(pages_.size() * sizeof(proto::PageListEntry))) != 0)
            return;
        locked_ = true;
        proto::DmaMemoryRecord request{};
        request.byteCount = (lock_.pageCount + 1) * 32;
        if (Command(h_, proto::kVemoAllocDmaMemory, request, memory_) != 0) return;
        allocated_ = true;
        memory_.savedHost = memory_.hostAddress;
        chainHost_ = (memory_.hostAddress + 32) & ~std::uint64_t{31};
        chainBus_ = (memory_.busAddress + 32) & ~std::uint64_t{31};
        chain_ = reinterpret_cast<proto::SgDescriptor*>(static_cast<std::uintptr_t>(chainHost_));
        for (std::uint32_t j = 0; j < count_; ++j) {
            proto::SgDescriptor& d = chain_[j];
            d = {};
            d.length = pages_[j].length << proto::kSgLengthShift | proto::kSgLengthDirection;
            d.addressLow = d.address2Low = static_cast<std::uint32_t>(pages_[j].busAddress);
            d.addressHigh = d.address2High = static_cast<std::uint32_t>(pages_[j].busAddress >> 32);
            std::uint64_t next = chainBus_ + 32ull * (j + 1);
            d.nextLow = static_cast<std::uint32_t>(next) | proto::kSgNextMore;
            d.nextHigh = static_cast<std::uint32_t>(next >> 32);
        }
        // Closed into a ring, as the capture does it.
        chain_[count_ - 1].nextLow = chain_[0].nextLow - 0x20;
        chain_[count_ - 1].nextHigh = chain_[0].nextHigh;
        ok_ = true;
    }

    ~HostRing() {
        Stop();
        if (allocated_) {
            proto::DmaMemoryRecord back = memory_;
            back.hostAddress = memory_.savedHost;
            proto::DmaMemoryRecord request{};
            Command(h_, proto::kVemoFreeDmaMemory, back, request);
        }
        if (locked_)
            Command(h_, proto::kVemoClearPageList, pages_.data(),
                    static_cast<std::uint32_t>(pages_.size() * sizeof(proto::PageListEntry)), &lock_, sizeof lock_);
        if (buffer_) platform::VirtualFree(buffer_, 0, platform::kMemRelease);
    }

    // Opens the ring again, as the library builds the chain before the
    // capture closes it: the last descriptor ends the chain.
    void EndChain() {
        std::uint64_t past = chainBus_ + 32ull * count_;
        chain_[count_ - 1].nextLow = (static_cast<std::uint32_t>(past) & ~0x1Eu) | proto::kSgNextEndOfChain;
        chain_[count_ - 1].nextHigh = static_cast<std::uint32_t>(past >> 32);
    }

    bool ok() const { return ok_; }
    std::uint8_t* buffer() const { return buffer_; }
    // The page-list entry the driver gave for page j, which descriptor j names.
    proto::PageListEntry const& page(std::uint32_t j) const { return pages_[j]; }
    // What descriptors [first, first + count) received, one after the other,
    // each as long as its length word says (descriptor j writes page j).
    std::vector<std::uint8_t> Received(std::uint32_t first, std::uint32_t count) const {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t j = first; j < first + count; ++j) {
            std::uint8_t const* page = buffer_ + std::size_t{j} * proto::kPageSize;
            bytes.insert(bytes.end(), page, page + (chain_[j].length >> proto::kSgLengthShift));
        }
        return bytes;
    }
    proto::SgDescriptor* chain() const { return chain_; }
    std::uint64_t chainBus() const { return chainBus_; }
    std::uint32_t halfBytes() const { return size_ / 2; }

    std::uint32_t Reg(std::uint32_t offset) const { return Dev().Read32(bar0_ + offset); }
    void SetReg(std::uint32_t offset, std::uint32_t value) const { Dev().Write32(bar0_ + offset, value); }
    std::uint32_t ChannelReg(std::uint32_t r) const { return Reg(reg::DmaChannelOffset(channel_, r)); }
    void SetChannelReg(std::uint32_t r, std::uint32_t v) const { SetReg(reg::DmaChannelOffset(channel_, r), v); }

    // Chain in B (direction 1) or, with chainInA, in A (direction 0),
    // scatter-gather, then the start word of the capture: size 4 MiB,
    // fields 8, 0, 2.
    void Start(bool chainInA = false) { StartAt(chainBus_, chainInA); }
    void StartAt(std::uint64_t chainBus, bool chainInA = false) {
        std::uint32_t control = ChannelReg(reg::kDmaControl) & reg::kDmaControlConfigureKeepMask;
        SetChannelReg(reg::kDmaControl, control | reg::kDmaControlScatterGather |
                                            (chainInA ? reg::kDmaControlChainInA : reg::kDmaControlChainInB));
        SetChannelReg(chainInA ? reg::kDmaAddressALow : reg::kDmaAddressBLow, static_cast<std::uint32_t>(chainBus));
        SetChannelReg(chainInA ? reg::kDmaAddressAHigh : reg::kDmaAddressBHigh,
                      static_cast<std::uint32_t>(chainBus >> 32));
        SetChannelReg(reg::kDmaSize, size_);
        SetChannelReg(reg::kDmaControl, ChannelReg(reg::kDmaControl) | reg::kDmaControlStart | 8u << 4 | 2u << 12);
    }
    void Stop() {
        if (!ok_) return;
        std::uint32_t control = ChannelReg(reg::kDmaControl);
        if (control & reg::kDmaControlStart) SetChannelReg(reg::kDmaControl, control & ~reg::kDmaControlStart);
    }
    bool Active() const { return (ChannelReg(reg::kDmaStatus) & reg::kDmaStatusActiveMask) != 0; }

    std::uint32_t Status(std::uint32_t j) const { return AtomicLoad(chain_[j].status); }
    // Half k (0 or 1) is complete when its last descriptor is.
    bool HalfComplete(std::uint32_t k) const {
        return (Status((k + 1) * count_ / 2 - 1) & proto::kSgStatusComplete) != 0;
    }
    bool WaitHalf(std::uint32_t k) const {
        return WaitFor([&] { return HalfComplete(k); });
    }
    void Rearm(std::uint32_t k) {
        for (std::uint32_t j = k * count_ / 2; j < (k + 1) * count_ / 2; ++j)
            std::atomic_ref<std::uint32_t>(chain_[j].status)
                .fetch_and(proto::kSgStatusRearmMask, std::memory_order_acq_rel);
    }

    // CaptureControl: stream on at bandwidth code `code`, and the re-arm
    // pulse of the capture loop.
    void Stream(std::uint32_t code = 0) { SetReg(reg::kCaptureControl, code << 24 | reg::kCaptureStreamEnable); }
    void Pulse(std::uint32_t code) {
        std::uint32_t base = code << 24;
        SetReg(reg::kCaptureControl, base | 0x00020000);
        SetReg(reg::kCaptureControl, base | 0x00060000);
        SetReg(reg::kCaptureControl, base | 0x00020000);
    }
    bool DataError() const { return (Reg(reg::kCaptureStatus) & reg::kCaptureStatusDataError) != 0; }

private:
    platform::Handle h_;
    std::uint8_t* bar0_;
    std::uint32_t count_, channel_, size_ = 0;
    std::uint8_t* buffer_ = nullptr;
    proto::PageLockRequest lock_{};
    std::vector<proto::PageListEntry> pages_;
    proto::DmaMemoryRecord memory_{};
    std::uint64_t chainHost_ = 0, chainBus_ = 0;
    proto::SgDescriptor* chain_ = nullptr;
    bool locked_ = false, allocated_ = false, ok_ = false;
};

// The first counter word of a stretch of the stream that does not hold
// exactly the words first, first + 1, ...; -1 when it does.
inline std::int64_t CounterBreak(std::uint8_t const* data, std::size_t bytes, std::uint32_t first) {
    for (std::size_t i = 0; i < bytes / 4; ++i) {
        std::uint32_t w;
        std::memcpy(&w, data + 4 * i, 4);
        if (w != first + i) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// Where a counting stream received from stream word `first` on stops
// counting by one: the byte offset in `data` of the first word after each
// break, and the stream bytes the break skipped (negative: went back).
struct CounterSkip {
    std::size_t offset;
    std::int64_t bytes;
};
inline std::vector<CounterSkip> CounterSkips(std::vector<std::uint8_t> const& data, std::uint32_t first) {
    std::vector<CounterSkip> skips;
    std::uint32_t expected = first;
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4, ++expected) {
        std::uint32_t w;
        std::memcpy(&w, data.data() + at, 4);
        if (w == expected) continue;
        skips.push_back({at, (static_cast<std::int64_t>(w) - static_cast<std::int64_t>(expected)) * 4});
        expected = w;
    }
    return skips;
}

// Checks that `received` (what descriptors got, one after the other, from
// stream offset `from` on) is the counting stream but for the stretches the
// board lost: its breaks are exactly the stretches of `gaps` that lie inside
// it, each where the stream has it. Returns the breaks.
inline std::vector<CounterSkip> ExpectCountingAcrossGaps(std::vector<std::uint8_t> const& received, std::uint64_t from,
                                                         std::vector<StreamGap> const& gaps) {
    std::vector<CounterSkip> const skips = CounterSkips(received, static_cast<std::uint32_t>(from / 4));
    std::vector<StreamGap> found;
    std::uint64_t skipped = 0;
    for (CounterSkip const& skip : skips) {
        EXPECT_GT(skip.bytes, 0) << "the count went back at byte " << skip.offset;
        found.push_back({from + skip.offset + skipped, static_cast<std::uint64_t>(skip.bytes)});
        skipped += static_cast<std::uint64_t>(skip.bytes);
    }
    std::uint64_t const end = from + received.size() + skipped;
    std::vector<StreamGap> inside;
    for (StreamGap const& gap : gaps)
        if (gap.streamOffset >= from && gap.streamOffset < end) inside.push_back(gap);
    EXPECT_EQ(found.size(), inside.size()) << "breaks in the data against stretches the board lost";
    for (std::size_t i = 0; i < std::min(found.size(), inside.size()); ++i) {
        EXPECT_EQ(found[i].streamOffset, inside[i].streamOffset) << "break " << i;
        EXPECT_EQ(found[i].length, inside[i].length) << "break " << i;
        EXPECT_EQ(found[i].streamOffset % 16, 0u) << "break " << i;
        EXPECT_EQ(found[i].length % 16, 0u) << "break " << i;
    }
    return skips;
}

// What a paced board's counters say at every look, however its thread runs:
// every byte produced is delivered, lost or in the FIFO, the FIFO holds no
// more than its size, and the data error is up exactly when bytes were lost
// since the last re-arm edge.
inline bool PacedCountsAgree(BoardStats const& s, std::uint64_t fifoBytes) {
    return s.bytesProduced == s.bytesDelivered + s.bytesLost + s.bytesInFifo && s.bytesInFifo <= fifoBytes &&
           s.bytesLost % 16 == 0 && s.dataError == (s.bytesLostSinceRearm > 0);
}

}  // namespace sim::test
