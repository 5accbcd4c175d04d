#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Json.h"

namespace phonesim {

// What the display streams counted, summed over every stream of the run. Written by the
// streams' encoder threads and the I/O thread, read for the control state.
struct VideoCounters {
  std::atomic<std::uint64_t> streams{0};            // running now
  std::atomic<std::uint64_t> framesEncoded{0};
  std::atomic<std::uint64_t> keyFrames{0};
  std::atomic<std::uint64_t> framesSkipped{0};      // replaced in hand by a newer frame
  std::atomic<std::uint64_t> framesStalled{0};      // not encoded during a stall
  std::atomic<std::uint64_t> encoderFailures{0};
  std::atomic<std::uint64_t> rtpPackets{0};         // sent
  std::atomic<std::uint64_t> rtpBytes{0};
  std::atomic<std::uint64_t> rtpDropped{0};         // by the drop fault
  std::atomic<std::uint64_t> rtpReordered{0};
  std::atomic<std::uint64_t> shortDatagrams{0};
  std::atomic<std::uint64_t> sendErrors{0};         // datagrams the socket refused
  std::atomic<std::uint64_t> senderReports{0};      // RTCP sender reports sent
  std::atomic<std::uint64_t> companionPackets{0};
  std::atomic<std::uint64_t> rctlPackets{0};
  std::atomic<std::uint64_t> pictureLossRequests{0};
  std::atomic<std::uint64_t> pictureLossIgnored{0};
  std::atomic<std::uint64_t> otherRtcp{0};
  // Where a sent picture's time went, summed over the pictures sent (divide by picturesTimed):
  // from the start of its drawing to the start of its encoding (the drawing and the wait for the
  // encoder), the encoding (conversion included), and the packets' sending.
  std::atomic<std::uint64_t> picturesTimed{0};
  std::atomic<std::uint64_t> drawnToEncodeNs{0};
  std::atomic<std::uint64_t> encodeNs{0};
  std::atomic<std::uint64_t> sendNs{0};

  // The newest pictures sent, each with its frame number, its drawing time and the end of its
  // sending (CLOCK_MONOTONIC_RAW): a receiver that reads the frame stamp tells the phone's part of
  // each picture from its own.
  static constexpr std::size_t recentPictures = 64;
  void noteSent(std::uint64_t frameNumber, std::uint64_t drawnNs, std::uint64_t sentNs) {
    std::lock_guard lock(recentLock_);
    recent_[recentNext_ % recentPictures] = {frameNumber, drawnNs, sentNs};
    ++recentNext_;
  }

  Json toJson() const {
    return Json{{"streams", streams.load()},
                {"framesEncoded", framesEncoded.load()},
                {"keyFrames", keyFrames.load()},
                {"framesSkipped", framesSkipped.load()},
                {"framesStalled", framesStalled.load()},
                {"encoderFailures", encoderFailures.load()},
                {"rtpPackets", rtpPackets.load()},
                {"rtpBytes", rtpBytes.load()},
                {"rtpDropped", rtpDropped.load()},
                {"rtpReordered", rtpReordered.load()},
                {"shortDatagrams", shortDatagrams.load()},
                {"sendErrors", sendErrors.load()},
                {"senderReports", senderReports.load()},
                {"companionPackets", companionPackets.load()},
                {"rctlPackets", rctlPackets.load()},
                {"pictureLossRequests", pictureLossRequests.load()},
                {"pictureLossIgnored", pictureLossIgnored.load()},
                {"otherRtcp", otherRtcp.load()},
                {"picturesTimed", picturesTimed.load()},
                {"drawnToEncodeNs", drawnToEncodeNs.load()},
                {"encodeNs", encodeNs.load()},
                {"sendNs", sendNs.load()},
                {"recentSent", recentJson()}};
  }

 private:
  Json recentJson() const {
    std::lock_guard lock(recentLock_);
    Json pictures = Json::array();
    const std::uint64_t count = std::min<std::uint64_t>(recentNext_, recentPictures);
    for (std::uint64_t i = recentNext_ - count; i < recentNext_; ++i) {
      const auto& entry = recent_[i % recentPictures];
      pictures.push_back(Json::array({entry[0], entry[1], entry[2]}));
    }
    return pictures;
  }

  mutable std::mutex recentLock_;
  std::array<std::array<std::uint64_t, 3>, recentPictures> recent_{};
  std::uint64_t recentNext_ = 0;
};

}  // namespace phonesim
