#pragma once
// What every remote route handler does around the body it calls: keep the input it read for the work the router
// runs as the admitted device, answer the body's result as the desktop row writes it, and turn a failure into
// its status (by its code, unless the route fixes one).
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "commands/desktop_command.hpp"
#include "core/failure.hpp"
#include "core/outward_text.hpp"
#include "records/tasks.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_readers.hpp"

namespace tessellar::remote::frame {

// A failure's status comes from its code (a bare text's from its words) unless the route fixes one (400, 500, ...).
inline constexpr unsigned by_text = 0;

inline RemoteAnswer failure_answer(std::string_view text, unsigned fixed_status = by_text) {
  return error_answer(fixed_status == by_text ? command_error_status(text) : fixed_status, text);
}

// Only a Failure itself, so that a plain text keeps the overload above. A missing record is 404 also where the route
// fixes a server fault for its other failures.
template <std::same_as<core::Failure> F>
RemoteAnswer failure_answer(const F& failure, unsigned fixed_status = by_text) {
  const bool by_code =
      fixed_status == by_text || (fixed_status >= 500 && core::failed_with(failure, core::FailureCode::not_found));
  return error_answer(by_code ? failure_status(failure) : fixed_status, failure.text);
}

// What a body fails with: a Failure, or a text from a service not yet moved onto one.
template <class E>
concept failure_kind = std::same_as<E, std::string> || std::same_as<E, core::Failure>;

// Where an attachment is stored, as a paired device is shown it: below the storage root, not this desktop's path.
inline void make_outward(records::TaskAttachment& attachment) {
  attachment.stored_path = core::outward_path(attachment.stored_path);
}
inline void make_outward(records::TaskAttachmentManifest& attachment) {
  attachment.stored_path = core::outward_path(attachment.stored_path);
}
inline void make_outward(records::TaskDetail& task) {
  for (auto& attachment : task.attachments) make_outward(attachment);
}
template <class T>
requires requires(T& item) {
  make_outward(item);
}
void make_outward(std::vector<T>& items) {
  for (auto& item : items) make_outward(item);
}
template <class R>
concept shows_local_paths = requires(R& result) {
  make_outward(result);
};

// 200 with the result written as the desktop row writes the same result ("null" for none), but for the paths of
// this machine in it.
template <class R, failure_kind E>
RemoteAnswer answer(const std::expected<R, E>& outcome, unsigned fixed_status = by_text) {
  if (!outcome) return failure_answer(outcome.error(), fixed_status);
  std::string body;
  if constexpr (std::is_void_v<R>) {
    body = "null";
  } else if constexpr (shows_local_paths<R>) {
    R shown = *outcome;
    make_outward(shown);
    commands::detail::write_result(body, shown);
  } else {
    commands::detail::write_result(body, *outcome);
  }
  return json_answer(200, std::move(body));
}

// The same for a result the route owns: its paths are made outward in place rather than in a copy of it.
template <class R, failure_kind E>
RemoteAnswer answer(std::expected<R, E>&& outcome, unsigned fixed_status = by_text) {
  if constexpr (!std::is_void_v<R> && shows_local_paths<R>) {
    if (outcome) {
      make_outward(*outcome);
      std::string body;
      commands::detail::write_result(body, *outcome);
      return json_answer(200, std::move(body));
    }
  }
  return answer(std::as_const(outcome), fixed_status);
}

// The work a row that reads its input leaves for the router to run as the admitted device.
template <class Run>
InputRead then(Run&& run) {
  return AdmittedWork(std::forward<Run>(run));
}

// Read only for an admitted device: a caller without a token is refused before its body is looked at.
template <class B, class Run>
InputRead with_body(RemoteCall& call, Run run) {
  auto body = read_json_body<B>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([run = std::move(run), body = std::move(*body)](const ResolvedRemoteAuth& auth) mutable {
    return run(std::as_const(body), auth);
  });
}

template <class Q, class Run>
InputRead with_query(RemoteCall& call, Run run) {
  auto query = read_query<Q>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([run = std::move(run), query = std::move(*query)](const ResolvedRemoteAuth& auth) mutable {
    return run(std::as_const(query), auth);
  });
}

inline std::string param(const RemoteCall& call, std::string_view name) {
  return std::string(call.param(name));
}

}  // namespace tessellar::remote::frame
