// Line icons of the pages, 20 by 20 units, stroked in the text colour.
const paths: Record<string, string> = {
  tasks: "M4 5h12M4 10h12M4 15h7M14 14l2 2 3-4",
  inbox: "M3 11l2-7h10l2 7v5H3zM3 11h4l1 2h4l1-2h4",
  agents: "M10 9a3 3 0 100-6 3 3 0 000 6zM4 17c0-3 3-5 6-5s6 2 6 5",
  chat: "M3 5h14v9H8l-4 3v-3H3z",
  sessions: "M3 4h14v12H3zM3 8h14M7 12h6",
  notes: "M5 3h7l3 3v11H5zM12 3v3h3M8 10h5M8 13h5",
  folder: "M3 5h5l2 2h7v9H3z",
  note: "M5 3h7l3 3v11H5zM12 3v3h3",
  settings: "M10 7a3 3 0 100 6 3 3 0 000-6zM10 2v2M10 16v2M2 10h2M16 10h2M4.3 4.3l1.4 1.4M14.3 14.3l1.4 1.4M4.3 15.7l1.4-1.4M14.3 5.7l1.4-1.4",
};

export function Icon({ name }: { name: string }) {
  return (
    <svg className="icon" viewBox="0 0 20 20" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round">
      <path d={paths[name] ?? ""} />
    </svg>
  );
}
