// The open-source notices: the table of this build's components (gathered by the build into
// notices/index.json, never written by hand), how its rows become entries, and the licence texts.
// Texts are separate files fetched the first time an entry opens, so none of them weighs on the
// main script.

/** One component as the build writes it; `texts` are the file names of its own licence texts. */
export interface NoticeRow {
  name: string;
  version: string;
  license: string;
  url: string;
  integration: string;
  obligation: string;
  role: string;
  section: string;
  holder?: string;
  texts?: string[];
}

export interface NoticeTable {
  source: string;
  streamSource: string;
  /** File name of the full GNU GPL version 3. */
  gpl: string;
  components: NoticeRow[];
}

export interface Area {
  area: string;
  parts: string;
  how: string;
  gpl: string;
}

export interface LicenceEntry {
  id: string;
  name: string;
  version: string;
  license: string;
  source: string;
  role: string;
  integration: string;
  obligation: string;
  group: string;
  holder: string;
  offer: "gpl" | "lgpl" | null;
  text: () => Promise<string>;
}

export const GROUP_ADAPTED = "Code adapted into ZV";
export const GROUP_STREAMING = "Streaming, computer use and network";
export const GROUP_NATIVE = "Libraries of the application (native side)";
export const GROUP_FRONTEND = "Libraries of the application (web front end)";
export const GROUP_OTHER = "Other";

export const GPL_OFFER =
  "ZV starts this program as a separate process and does not link it into ZV. If ZV distributes a binary of it, ZV provides the complete corresponding source for exactly that version on request, and keeps it available for at least three years after the last distribution.";
export const LGPL_OFFER =
  "ZV ships this library as a separate, exchangeable file. The source of the exact version is available at the address below, and you may replace the library with your own build.";

/** Where each of this product's own parts comes from. */
export const AREAS: Area[] = [
  {
    area: "The application",
    parts:
      "RI Vidovo's native program, written for this product in C++ on GTK 3 and WebKitGTK, with Boost, nlohmann-json, libsodium, BLAKE3, zstd, Brotli, ICU, libsecret, libnotify and libayatana-appindicator (licenses listed below).",
    how: "one executable; the system's libraries are loaded as shared libraries, the header-only libraries and BLAKE3's C sources are compiled in",
    gpl: "No",
  },
  {
    area: "The web front end",
    parts:
      "The pages of the window, written for this product in TypeScript with React, React Router and Lucide icons (MIT and ISC), and the Geist typefaces (OFL-1.1).",
    how: "bundled into one script and style sheet and served from inside the executable",
    gpl: "No",
  },
  {
    area: "The zv tool, the zvd daemon and the stream viewer",
    parts: "ZV's own programs, installed with ZV rather than with RI Vidovo.",
    how: "separate programs that RI Vidovo starts or talks to over a local socket",
    gpl: "No, they are not part of this build",
  },
];

export function groupOf(section: string): string {
  if (section === "2.7") return GROUP_ADAPTED;
  if (section.startsWith("2.")) return GROUP_STREAMING;
  if (section.startsWith("3.")) return GROUP_NATIVE;
  if (section === "4") return GROUP_FRONTEND;
  return GROUP_OTHER;
}

/** The row's name without its remark: everything from the first "(" on, and the space before it. */
export function holderOf(row: Pick<NoticeRow, "name" | "holder">): string {
  if (row.holder) return row.holder;
  const cut = row.name.indexOf("(");
  return `the ${(cut < 0 ? row.name : row.name.slice(0, cut)).trimEnd()} authors`;
}

export function licenceIds(license: string): string[] {
  return license
    .split(",")
    .map((p) => p.trim())
    .filter(Boolean);
}

export function offerOf(license: string): LicenceEntry["offer"] {
  const ids = licenceIds(license);
  if (ids.includes("GPL-3.0")) return "gpl";
  if (ids.some((i) => i.startsWith("LGPL"))) return "lgpl";
  return null;
}

// ---- loading ---------------------------------------------------------------------------------------

const BASE = "/notices/";

async function fetchText(name: string): Promise<string> {
  const res = await fetch(`${BASE}${encodeURIComponent(name)}`);
  if (!res.ok) throw new Error(`notice ${name}: ${res.status}`);
  return res.text();
}

// Each text once per page load; a failed fetch is forgotten so that the next page load tries again.
const textCache = new Map<string, Promise<string>>();
export function noticeFile(name: string): Promise<string> {
  let p = textCache.get(name);
  if (!p) {
    p = fetchText(name);
    textCache.set(name, p);
    p.catch(() => textCache.delete(name));
  }
  return p;
}

let tableCache: Promise<NoticeTable> | null = null;
export function loadNotices(): Promise<NoticeTable> {
  if (!tableCache) {
    const p = fetchText("index.json").then((text) => {
      const table = JSON.parse(text) as NoticeTable;
      if (!table || !Array.isArray(table.components)) throw new Error("notices: no component table");
      return table;
    });
    tableCache = p;
    p.catch(() => {
      if (tableCache === p) tableCache = null;
    });
  }
  return tableCache;
}

/** Forgets what was loaded (tests start each case from nothing). */
export function resetNotices(): void {
  tableCache = null;
  textCache.clear();
}

// ---- licence texts by identifier -----------------------------------------------------------------

const WARRANTY_MIT = `THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.`;

const WARRANTY_BSD = `THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE
DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE
FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR
SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER
CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY,
OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE
OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.`;

const BSD_2 = `Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice, this
   list of conditions and the following disclaimer.

2. Redistributions in binary form must reproduce the above copyright notice,
   this list of conditions and the following disclaimer in the documentation
   and/or other materials provided with the distribution.`;

const BSD_3_CLAUSE = `3. Neither the name of the copyright holder nor the names of its
   contributors may be used to endorse or promote products derived from
   this software without specific prior written permission.`;

const TEMPLATES: Record<string, (holder: string) => string> = {
  MIT: (h) => `MIT License

Copyright (c) ${h}

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

${WARRANTY_MIT}`,
  "BSD-3-Clause": (h) => `BSD 3-Clause License

Copyright (c) ${h}

${BSD_2}

${BSD_3_CLAUSE}

${WARRANTY_BSD}`,
  "BSD-2-Clause": (h) => `BSD 2-Clause License

Copyright (c) ${h}

${BSD_2}

${WARRANTY_BSD}`,
  ISC: (h) => `ISC License

Copyright (c) ${h}

Permission to use, copy, modify, and/or distribute this software for any
purpose with or without fee is hereby granted, provided that the above
copyright notice and this permission notice appear in all copies.

THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.`,
  Zlib: (h) => `zlib License

Copyright (c) ${h}

This software is provided 'as-is', without any express or implied
warranty. In no event will the authors be held liable for any damages
arising from the use of this software.

Permission is granted to anyone to use this software for any purpose,
including commercial applications, and to alter it and redistribute it
freely, subject to the following restrictions:

1. The origin of this software must not be misrepresented; you must not
   claim that you wrote the original software. If you use this software
   in a product, an acknowledgment in the product documentation would be
   appreciated but is not required.
2. Altered source versions must be plainly marked as such, and must not be
   misrepresented as being the original software.
3. This notice may not be removed or altered from any source distribution.`,
  "Apache-2.0": () => `Licensed under the Apache License, Version 2.0 (the "License");
you may not use this file except in compliance with the License.
You may obtain a copy of the License at

    http://www.apache.org/licenses/LICENSE-2.0

Unless required by applicable law or agreed to in writing, software
distributed under the License is distributed on an "AS IS" BASIS,
WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
See the License for the specific language governing permissions and
limitations under the License.`,
  "OFL-1.1": () => `SIL Open Font License, Version 1.1

The Geist and Geist Mono typefaces are licensed under the SIL Open Font
License, Version 1.1. The fonts may be used, studied, modified and
redistributed freely, bundled with any software, as long as they are not
sold by themselves and modified versions do not use the reserved font names.
The full text of the license is at https://openfontlicense.org/open-font-license-official-text/`,
  Unlicense: () => `The Unlicense

This is free and unencumbered software released into the public domain:
anyone may copy, modify, publish, use, compile, sell or distribute it, in
source or binary form, for any purpose, commercial or not, and by any means.
It is provided "as is", without warranty of any kind. The full text is at
https://unlicense.org/`,
  "CC0-1.0": () => `Creative Commons Zero v1.0 Universal

The authors have dedicated this work to the public domain by waiving all of
their rights to it under copyright law, worldwide, to the extent the law
allows; it may be copied, modified, distributed and used, even commercially,
without asking permission. It comes without warranties. The full text is at
https://creativecommons.org/publicdomain/zero/1.0/legalcode`,
};

function lgplText(id: string, streamSource: string): string {
  const full = id.includes("3")
    ? "https://www.gnu.org/licenses/lgpl-3.0.html"
    : "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html";
  return `GNU Lesser General Public License (${id})

This library is free software: you may use it, study how it works,
redistribute it and replace it with your own build of it, because the product
loads it as a separate library and does not merge it into its own code.
The full text of the license is at ${full}
and ships in the library's folder. The source of the exact version used is
at ${streamSource}`;
}

/** The text of one licence; the GNU GPL comes from its own file, every other text from a template. */
export async function licenceText(
  id: string,
  holder: string,
  table: Pick<NoticeTable, "gpl" | "streamSource">,
): Promise<string> {
  if (id === "GPL-3.0") return noticeFile(table.gpl);
  if (id.startsWith("LGPL")) return lgplText(id, table.streamSource);
  const template = TEMPLATES[id];
  if (template) return template(holder);
  return `${id}. The license text for ${holder} is published with its source at the address shown.`;
}

const SEPARATOR = "\n----\n\n";

/** The entry's text: its own gathered texts where the build found them, else one per identifier. */
export async function entryText(row: NoticeRow, table: Pick<NoticeTable, "gpl" | "streamSource">): Promise<string> {
  if (row.texts && row.texts.length > 0) {
    return (await Promise.all(row.texts.map(noticeFile))).join(SEPARATOR);
  }
  const ids = licenceIds(row.license);
  if (ids.length === 0) return `The license text is published with the source at ${row.url}.`;
  const holder = holderOf(row);
  return (await Promise.all(ids.map((id) => licenceText(id, holder, table)))).join(SEPARATOR);
}

export function toEntry(row: NoticeRow, table: Pick<NoticeTable, "gpl" | "streamSource">): LicenceEntry {
  return {
    id: [row.section, row.name, row.version].join(":"),
    name: row.name,
    version: row.version,
    license: row.license || "See source",
    source: row.url,
    role: row.role,
    integration: row.integration,
    obligation: row.obligation,
    group: groupOf(row.section),
    holder: holderOf(row),
    offer: offerOf(row.license),
    text: () => entryText(row, table),
  };
}

/** Groups in the order they first occur; entries keep the table's order within their group. */
export function groupEntries(entries: LicenceEntry[]): { group: string; entries: LicenceEntry[] }[] {
  const groups = new Map<string, LicenceEntry[]>();
  for (const e of entries) {
    const list = groups.get(e.group);
    if (list) list.push(e);
    else groups.set(e.group, [e]);
  }
  return [...groups].map(([group, list]) => ({ group, entries: list }));
}

/** "Yes…" or "**Yes…" marks an area whose GPL source is published. */
export function gplPublished(area: Area): boolean {
  return area.gpl.startsWith("Yes") || area.gpl.startsWith("**Yes");
}
