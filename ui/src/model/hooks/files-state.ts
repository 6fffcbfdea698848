// The files tab's state: where each of the two panes stands and what is selected there, and the
// copies started from it, with the pane a finished copy changed listed again.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Device } from "../devices";
import type { TransferMessage } from "../files";
import { isPlainName, joinPath } from "../paths";
import type { Say } from "../say";
import { facade } from "../store";
import { applyMessage, doneText, startRow, type TransferRequest, type TransferRow } from "../transfers";

/** One pane's place: the folder it shows, the entry selected in it, and its listing's revision. */
interface PanePlace {
  path: string;
  setPath: (path: string) => void;
  selected: string | null;
  setSelected: (name: string | null) => void;
  rev: number;
}

interface RemoteSpot {
  device: string;
  path: string;
  selected: string | null;
}

const remoteStart = (device: string): RemoteSpot => ({ device, path: "~", selected: null });

/** `toast` tells of each copy that finished. */
export function useFilesView(record: Device, toast: Say) {
  const [hostName, setHostName] = useState("this computer");
  const [localPath, setLocalPath] = useState("");
  const [localSelected, setLocalSelected] = useState<string | null>(null);
  const [localRev, setLocalRev] = useState(0);
  const [remoteRev, setRemoteRev] = useState(0);
  const [rows, setRows] = useState<TransferRow[]>([]);
  // The remote place belongs to one device: another device starts again at its home folder.
  const [spot, setSpot] = useState<RemoteSpot>(() => remoteStart(record.id));
  const remote = spot.device === record.id ? spot : remoteStart(record.id);
  const alive = useRef(true);
  const deviceName = useRef(record.name);
  deviceName.current = record.name;

  useEffect(() => {
    alive.current = true;
    facade.localHome().then(
      (home) => alive.current && setLocalPath(home),
      () => undefined,
    );
    facade.localName().then(
      (name) => alive.current && setHostName(name),
      () => undefined,
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const id = record.id;
  const setRemotePath = useCallback(
    (path: string) => setSpot((s) => ({ ...(s.device === id ? s : remoteStart(id)), path })),
    [id],
  );
  const setRemoteSelected = useCallback(
    (selected: string | null) => setSpot((s) => ({ ...(s.device === id ? s : remoteStart(id)), selected })),
    [id],
  );

  const start = (req: TransferRequest, replaces?: string) => {
    let transferId = "";
    const onMessage = (message: TransferMessage) => {
      // Leaving the tab forgets the list; the copy itself runs on in the native side.
      if (!alive.current) return;
      setRows((current) => applyMessage(current, transferId, message));
      if (message.type === "done") {
        if (req.direction === "up") setRemoteRev((r) => r + 1);
        else setLocalRev((r) => r + 1);
        toast(doneText(req, deviceName.current, message.verified), "ok");
      }
    };
    const started = facade.transfer(req, onMessage);
    transferId = started.id;
    setRows((current) => startRow(current, started.id, req, started.cancel, replaces));
  };

  const upload = (name: string) =>
    start({
      direction: "up",
      deviceId: id,
      localPath: joinPath(localPath, name),
      zaduzuPath: joinPath(remote.path, name),
      name,
    });
  const download = (name: string) => {
    if (!isPlainName(name)) return;
    start({ direction: "down", deviceId: id, localPath, zaduzuPath: joinPath(remote.path, name), name });
  };
  /** Starts a stopped copy again in place of its row. */
  const resume = (row: TransferRow) => start(row.req, row.id);

  const local: PanePlace = {
    path: localPath,
    setPath: setLocalPath,
    selected: localSelected,
    setSelected: setLocalSelected,
    rev: localRev,
  };
  const there: PanePlace = {
    path: remote.path,
    setPath: setRemotePath,
    selected: remote.selected,
    setSelected: setRemoteSelected,
    rev: remoteRev,
  };
  return { hostName, local, remote: there, rows, upload, download, resume };
}
