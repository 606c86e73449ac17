#include "bridge/dispatch.h"

#include "bridge/protocol.h"

namespace kelvane::bridge {

Dispatcher::Dispatcher(const Registry& registry) : registry_(registry) {}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::dispatch(std::string_view frame, std::function<void(std::string)> reply) {
  ParsedCall parsed = parse_call(frame);
  if (!parsed.call) {
    reply(parsed.error_frame);
    return;
  }
  Json id = parsed.call->id;
  TaskPool& pool = registry_.lane(parsed.call->method) == Lane::Release ? release_ : ordinary_;
  auto posted = pool.post([this, reply, call = std::move(*parsed.call)] {
    reply(answer_frame(call.id, registry_.call(call.method, call.args)));
  });
  if (posted.ok()) return;
  reply(answer_frame(id, Answer{std::nullopt, posted.error().message}));
}

void Dispatcher::shutdown() {
  ordinary_.shutdown();
  release_.shutdown();
}

}  // namespace kelvane::bridge
