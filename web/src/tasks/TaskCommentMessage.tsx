// Comment text as Markdown with mention links; the task detail provides what the mentions resolve against.
import { MentionMarkdown } from "../mentions/MentionMarkdown";

export function TaskCommentMessage({ message }: { message: string }) {
  return <MentionMarkdown text={message} className="comment-message" />;
}
