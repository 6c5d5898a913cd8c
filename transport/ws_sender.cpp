// One writer per WebSocket.
#include "transport/ws_sender.h"

namespace qrc {

WSSender::WSSender(std::shared_ptr<WSConn> ws, std::size_t maxBytes)
    : ws_(std::move(ws)), maxBytes_(maxBytes) {
  thread_ = std::thread([this] { run(); });
}

WSSender::~WSSender() {
  Stop();
}

bool WSSender::Send(int opcode, std::string payload) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    if (bytes_ + payload.size() <= maxBytes_) {
      bytes_ += payload.size();
      q_.emplace_back(opcode, std::move(payload));
      cv_.notify_one();
      return true;
    }
  }
  // A peer that reads nothing while this much waits is gone.
  ws_->Close();
  return false;
}

void WSSender::AttachReplies(const std::shared_ptr<WSSender>& sender, WSConn& ws) {
  ws.SetControlReplySink([weak = std::weak_ptr<WSSender>(sender)](int opcode, std::string payload) {
    if (auto s = weak.lock()) s->Send(opcode, std::move(payload));
  });
}

std::error_code WSSender::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

void WSSender::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WSSender::run() {
  try {
    for (;;) {
      std::pair<int, std::string> item;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;  // stopped, with everything queued written
        item = std::move(q_.front());
        q_.pop_front();
        bytes_ -= item.second.size();
      }
      const auto* data = reinterpret_cast<const std::uint8_t*>(item.second.data());
      if (auto ec = ws_->WriteFrame(item.first, {data, item.second.size()})) {
        std::lock_guard lk(mu_);
        status_ = ec;
        stop_ = true;
        return;
      }
    }
  } catch (...) {
    ws_->Close();
  }
}

}  // namespace qrc
