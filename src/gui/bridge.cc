/*
 * Answers JSON requests by calling the app, and carries each reply back to its caller.
 * Bridge::call files the completion under a new id and spawns a task; the task works out the reply
 * and queues it through finished, and an idle source runs deliver, which finds the completion by
 * id. The mutex covers only the queue and the source id, since the completions stay on one thread.
 */
#include "gui/bridge.h"

#include "base/json.h"
#include "base/text.h"

namespace vc::gui {

namespace {

// A page that keeps calling while the node hangs would otherwise pile up a
// task per call for the whole client time-out; this is far above what the
// page's refresh and a user's clicks keep in flight.
constexpr size_t kMaxCalls = 64;

std::string errorReply(const std::string& text) {
  return json::encode(json::Json{{"error", text}});
}

Result<json::Json> dispatch(const ui::App& app, const json::Json& req) {
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string() ||
      !req.contains("args") || !req["args"].is_array()) {
    return Error::make("bad bridge request: want {\"method\": text, \"args\": list}");
  }
  std::string method = req["method"].get<std::string>();
  std::vector<json::Json> args(req["args"].begin(), req["args"].end());
  // For "Call" the real method is args[0] and its arguments are args[1]: ["X", [1]] ends as
  // app.Call("X", {1}).
  if (method != "Call") return app.Call(method, args);
  if (args.size() != 2) return Error::format("Call takes 2 arguments, got %zu", args.size());
  if (!args[0].is_string()) return Error::make("Call argument 1: want a method name");
  if (!args[1].is_array()) return Error::make("Call argument 2: want a list of arguments");
  return app.Call(args[0].get<std::string>(),
                  std::vector<json::Json>(args[1].begin(), args[1].end()));
}

}  // namespace

std::string answer(const ui::App& app, std::string_view request) {
  auto req = json::decodeFirst(request);
  if (!req) return errorReply("bad bridge request: " + req.error().text());
  auto r = dispatch(app, *req);
  if (!r) return errorReply(r.error().text());
  return json::encode(json::Json{{"result", std::move(*r)}});
}

Bridge::~Bridge() {
  // Must come before the lock: a running task ends in finished, which takes mu_, so waiting with
  // it held would deadlock.
  calls_.wait();
  std::lock_guard lock(mu_);
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
  ready_.clear();
  pending_.clear();
}

void Bridge::call(std::string request, Done done) {
  if (pending_.size() >= kMaxCalls) {
    done(errorReply(strprintf("too many calls in progress (%zu); try again", kMaxCalls)));
    return;
  }
  uint64_t id = nextID_++;
  pending_.emplace(id, std::move(done));
  auto task = [this, id, request = std::move(request)] { finished(id, answer(app_, request)); };
  // Without a task nobody would ever reply, so the completion is taken back and given the error at
  // once.
  if (Error e = calls_.spawn(std::move(task))) {
    Done d = std::move(pending_[id]);
    pending_.erase(id);
    d(errorReply(e.text()));
  }
}

void Bridge::finished(uint64_t id, std::string reply) {
  std::lock_guard lock(mu_);
  ready_.emplace_back(id, std::move(reply));
  if (source_ == 0) source_ = g_idle_add(&Bridge::deliver, this);
}

gboolean Bridge::deliver(gpointer self) {
  auto* b = static_cast<Bridge*>(self);
  std::vector<std::pair<uint64_t, std::string>> ready;
  {
    std::lock_guard lock(b->mu_);
    // Emptied and reset under one lock, so a later reply schedules a new source.
    ready.swap(b->ready_);
    b->source_ = 0;
  }
  for (auto& [id, reply] : ready) {
    auto it = b->pending_.find(id);
    if (it == b->pending_.end()) continue;
    Done done = std::move(it->second);
    b->pending_.erase(it);
    done(reply);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace vc::gui
