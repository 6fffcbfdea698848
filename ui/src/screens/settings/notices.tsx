// The open-source section at the end of the Settings page: the components of this build grouped as
// they first occur, each opening to how it is used and its licence text.
import { useState } from "react";
import { ChevronDown, ChevronRight, ExternalLink } from "lucide-react";
import {
  AREAS,
  GPL_OFFER,
  LGPL_OFFER,
  gplPublished,
  groupEntries,
  type LicenceEntry as Entry,
} from "../../model/notices";
import { useLicenceText, useNoticeTable } from "../../model/hooks/notices-state";
import { openUrl } from "../../platform/opener";
import { useApp } from "../kit/toasts-and-dialog";
import { Tip } from "../kit/controls";

/**
 * Opens a source address in the user's browser. The shell opens https addresses only and the web
 * view opens no windows, so an address it refuses is named in a toast; the address itself is
 * shown beside its link, selectable, to copy into a browser.
 */
function useOpenSource(): (url: string) => void {
  const { toast } = useApp();
  return (url) =>
    void openUrl(url).catch(() =>
      toast(
        `${url} cannot be opened from here. Select the address beside the link and open it in your browser.`,
        "danger",
      ),
    );
}

export function LicenceEntry({ c, streamSource }: { c: Entry; streamSource: string }) {
  const openSource = useOpenSource();
  const [open, setOpen] = useState(false);
  const text = useLicenceText(c, open);

  const offer = c.offer === "gpl" ? GPL_OFFER : c.offer === "lgpl" ? LGPL_OFFER : null;
  return (
    <li className="licence-entry">
      <button
        type="button"
        className="licence-head"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        data-testid="licence-toggle"
      >
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        <span className="licence-name">
          {c.name}
          {c.version && <span className="faint"> {c.version}</span>}
        </span>
        <Tip text={c.license}>
          <span className="chip">{c.license}</span>
        </Tip>
        <span className="faint licence-role">{c.role}</span>
      </button>
      {open && (
        <div className="licence-body">
          {offer && (
            <p>
              {offer}{" "}
              <a
                href={streamSource}
                onClick={(e) => (e.preventDefault(), openSource(streamSource))}
                data-testid="licence-stream-source"
              >
                Source and notices
              </a>
            </p>
          )}
          <p>
            {c.integration}. Obligations: {c.obligation || "none"}.
          </p>
          <p>
            <a href={c.source} onClick={(e) => (e.preventDefault(), openSource(c.source))} data-testid="licence-source">
              <ExternalLink size={12} aria-hidden /> Source code
            </a>{" "}
            <span className="faint mono-plain selectable">{c.source}</span>
          </p>
          <pre className="licence-text selectable" data-testid="licence-text">
            {text.kind === "loading"
              ? "Loading…"
              : text.kind === "failed"
                ? "The license text could not be loaded."
                : text.text}
          </pre>
        </div>
      )}
    </li>
  );
}

export function OpenSourceSection() {
  const openSource = useOpenSource();
  const { table, failed, entries } = useNoticeTable();

  const source = table?.source ?? "";
  return (
    <div className="open-source" data-testid="open-source">
      <div className="open-source-head">
        <h3>Open-source licenses</h3>
        <button
          type="button"
          className="btn small"
          disabled={!table}
          onClick={() => openSource(source)}
          data-testid="open-source-code"
        >
          <ExternalLink size={14} aria-hidden /> Source code
        </button>
      </div>
      <p className="muted">
        RI Vidovo is built on open-source software. Each program keeps its own license; the full texts are below. The
        streaming parts are GPL-3.0 programs that RI Vidovo starts as separate processes. Source for any version ZV
        distributes: <span className="mono-plain selectable">{source || "…"}</span> (placeholder until the repository is
        public).
      </p>
      <details className="open-source-areas" data-testid="open-source-areas">
        <summary>Where each part is used</summary>
        <ul>
          {AREAS.map((a) => (
            <li key={a.area}>
              <strong>{a.area}</strong>: {a.parts}{" "}
              <span className="faint">
                ({a.how}
                {gplPublished(a) ? ", GPL source published" : ""})
              </span>
            </li>
          ))}
        </ul>
      </details>
      {failed && <p className="muted">The list of open-source components could not be loaded.</p>}
      {!table && !failed && <p className="muted">Loading…</p>}
      {table &&
        groupEntries(entries).map(({ group, entries: list }) => (
          <div key={group} className="licence-group">
            <h4>{group}</h4>
            <ul className="licence-list">
              {list.map((c) => (
                <LicenceEntry key={c.id} c={c} streamSource={table.streamSource} />
              ))}
            </ul>
          </div>
        ))}
    </div>
  );
}
