// The mailbox rows: the inbox, the mail of one task, sending, archiving and marking read. The bodies live in the
// mail folder; these rows only read the arguments and call them.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "mail/mailbox_commands.hpp"

namespace tessellar::commands {

namespace mail_body = mail::commands;
using records::ArchiveMailboxMessagesInput;
using records::MarkMailboxMessagesReadInput;
using records::SendMailboxMessageInput;

std::vector<DesktopCommand> mail_rows() {
  return {
      command(
          "list_task_messages",
          [](CommandContext&, std::string task_id) { return mail_body::list_task_messages(task_id); },
          Arg<std::string>{"taskId"}),
      command(
          "list_inbox_messages",
          [](CommandContext&, std::optional<std::string> project_id, std::optional<bool> include_archived) {
            return mail_body::list_inbox_messages(project_id, include_archived.value_or(false));
          },
          Arg<std::optional<std::string>>{"projectId"}, Arg<std::optional<bool>>{"includeArchived"}),
      command(
          "send_mailbox_message",
          [](CommandContext& c, SendMailboxMessageInput input) {
            return mail_body::send_mailbox_message(c.app, input);
          },
          Arg<SendMailboxMessageInput>{"input"}),
      command(
          "archive_mailbox_messages",
          [](CommandContext& c, ArchiveMailboxMessagesInput input) {
            return mail_body::archive_mailbox_messages(c.app, input);
          },
          Arg<ArchiveMailboxMessagesInput>{"input"}),
      command(
          "mark_mailbox_messages_read",
          [](CommandContext& c, MarkMailboxMessagesReadInput input) {
            return mail_body::mark_mailbox_messages_read(c.app, input);
          },
          Arg<MarkMailboxMessagesReadInput>{"input"}),
  };
}

}  // namespace tessellar::commands
