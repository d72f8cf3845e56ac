// The engine's multi handle and its pool of easy handles: transfers start, end and leave their
// handles for the next request here.
#include "http_client/engine.h"

namespace tessaly::http_client::detail {

void Engine::start(const std::shared_ptr<Transfer>& t, std::chrono::milliseconds total) {
  if (multi_ == nullptr) {
    fail_transfer(*t, std::string(kShutDown));
    release_easy(*t);
    return;
  }
  t->deadline_.emplace(*home_);
  t->deadline_->expires_after(total);
  t->deadline_->async_wait([weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->engine_->abort(t, std::string(kTimedOut));
  });
  active_.emplace(t->easy_, t);
  t->active_ = true;
  starting_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy_);
  starting_ = false;
  if (rc != CURLM_OK) {
    timeout_now_ = false;
    active_.erase(t->easy_);
    t->active_ = false;
    fail_transfer(*t, curl_multi_strerror(rc));
    release_easy(*t);
    return;
  }
  // libcurl asks for its timeout action at once to get the new transfer going; outside its
  // callbacks that can run here, without a round through the queue.
  if (std::exchange(timeout_now_, false)) action(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::abort(const std::shared_ptr<Transfer>& t, std::optional<std::string> why) {
  if (!t->active_) return;
  curl_multi_remove_handle(multi_, t->easy_);
  active_.erase(t->easy_);
  t->active_ = false;
  if (why) fail_transfer(*t, *why);
  release_easy(*t);
  close_if_idle();
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
  if (!t->active_) return;
  curl_easy_pause(t->easy_, CURLPAUSE_CONT);
  collect_done();
  close_if_idle();
}

void Engine::client_dropped() {
  client_gone_ = true;
  close_if_idle();
}

void Engine::close_if_idle() {
  if (client_gone_ && active_.empty() && multi_ != nullptr) close(kShutDown);
}

void Engine::close(std::string_view why) {
  closed_.store(true, std::memory_order_release);
  if (multi_ == nullptr) return;
  // Ending a transfer may drop the last other handle on this engine.
  auto keep = weak_from_this().lock();
  if (timer_) timer_->cancel();
  auto active = std::move(active_);
  active_.clear();
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi_, easy);
    t->active_ = false;
    fail_transfer(*t, std::string(why));
    release_easy(*t);
  }
  // Closes the cached connections through `on_close`.
  curl_multi_cleanup(std::exchange(multi_, nullptr));
  // Whatever is left was closed by libcurl without telling us (the resolver's descriptors).
  for (auto& [fd, s] : sockets_) {
    s->closed = true;
    s->desc.release();
  }
  sockets_.clear();
  own_.clear();
  timer_.reset();
  free_spares();
}

void Engine::free_spares() {
  std::lock_guard lk(spare_mutex_);
  for (CURL* e : spare_easies_) curl_easy_cleanup(e);
  spare_easies_.clear();
}

void Engine::context_ended() {
  close(kShutDown);
  home_.reset();
}

// A handle that leaves the multi is reset to libcurl's defaults and kept for the next request
// (while the engine is open, up to a few): building one allocates and clears several kilobytes.
void Engine::release_easy(Transfer& t) {
  t.deadline_.reset();
  if (CURL* e = std::exchange(t.easy_, nullptr)) {
    bool kept = false;
    if (multi_ != nullptr) {
      curl_easy_reset(e);
      std::lock_guard lk(spare_mutex_);
      if (spare_easies_.size() < kSpareEasies) {
        spare_easies_.push_back(e);
        kept = true;
      }
    }
    if (!kept) curl_easy_cleanup(e);
  }
  if (t.header_list_ != nullptr) curl_slist_free_all(std::exchange(t.header_list_, nullptr));
}

// A spare handle when there is one, else a new one; nothing when libcurl cannot make one.
CURL* Engine::take_easy() {
  {
    std::lock_guard lk(spare_mutex_);
    if (!spare_easies_.empty()) {
      CURL* e = spare_easies_.back();
      spare_easies_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void Engine::collect_done() {
  if (multi_ == nullptr) return;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto t = it->second;
    CURLcode code = msg->data.result;
    finish(*t, code);
    curl_multi_remove_handle(multi_, t->easy_);
    active_.erase(it);
    t->active_ = false;
    release_easy(*t);
  }
}

}  // namespace tessaly::http_client::detail
