// The pairing panel of a computer's page: whether this computer's viewer may stream it, the
// actions that change that, and the other viewers its stream host knows.
import { Check, Hand, Info, TriangleAlert } from "lucide-react";
import { useApp } from "../kit/toasts-and-dialog";
import { copy } from "../../copy/os";
import type { Device } from "../../model/devices";
import type { PairIdentity, PairingRecord } from "../../stream/pairing";
import { usePairingPanel, type ListState } from "../../stream/pairing-panel";
import type { StreamClient } from "../../model/streams";
import { Spinner, Tip } from "../kit/controls";
import { ALERT_ICON } from "../kit/page";
import { InlineApproval } from "../kit/inline-approval";
import { useFocusPlace } from "../kit/focus";

function Chip({
  identity,
  failed,
  unanswered,
}: {
  identity: PairIdentity | null;
  failed: boolean;
  unanswered: boolean;
}) {
  if (!identity && !failed)
    return (
      <span className="chip">
        <Spinner size={12} /> Checking
      </span>
    );
  if (identity?.paired)
    return (
      <span className="chip ok">
        <Check size={12} aria-hidden /> Paired
      </span>
    );
  if (unanswered) return <span className="chip warn">Cannot check</span>;
  return <span className="chip warn">Not paired</span>;
}

// Where a pairing's Cancel stands: the keyboard comes back to it from its approval callout.
const progressPlace = (id: string) => `pair-progress:${id}`;

function Progress({ device, record, onCancel }: { device: Device; record: PairingRecord; onCancel: () => void }) {
  const waiting = record.phase === "waiting";
  const place = useFocusPlace<HTMLButtonElement>(progressPlace(device.id));
  const doing =
    record.kind === "pair"
      ? `Pairing with ${device.name}`
      : record.kind === "unpair"
        ? `Unpairing from ${device.name}`
        : `Removing ${record.target ?? "it"}`;
  const asking =
    record.kind === "pair"
      ? `it is asking whether ${copy().thisMachine} may see its screen`
      : "it is asking before it removes a pairing";
  return (
    <div
      className={waiting ? "pair-progress asking" : "pair-progress"}
      role="status"
      aria-live="polite"
      data-testid="pair-progress"
    >
      {waiting ? <Hand size={16} aria-hidden /> : <Spinner size={16} />}
      <span>
        {waiting ? (
          <>
            <b>Approve on {device.name}</b> · {asking}. Open ZV there, or approve below.
          </>
        ) : (
          <>
            <b>{doing}</b> · starting
          </>
        )}
      </span>
      {record.kind !== "remove" && (
        <button ref={place} type="button" className="btn small ghost" onClick={onCancel} data-testid="pair-cancel">
          Cancel
        </button>
      )}
    </div>
  );
}

export function PairingPanel({ device }: { device: Device }) {
  const { toast } = useApp();
  const panel = usePairingPanel(device, toast);
  const { record, identity, identityError, confirm, setConfirm, block, running, paired } = panel;
  const name = device.name;
  const me = copy();

  return (
    <section className="panel glass pairing span" aria-label={`Pairing with ${name}`} data-testid="pairing-panel">
      <div className="panel-head">
        <h2>Pairing</h2>
        <Chip identity={identity} failed={identityError !== null} unanswered={panel.unanswered} />
      </div>
      {!panel.canPair ? (
        <p className="muted">
          {name} runs an older ZV that cannot pair from here yet. Update ZV on it and this lights up on its own.
        </p>
      ) : (
        <>
          <p className="lead">
            {paired ? (
              <>
                {me.thisMachineCap} can open {name}'s screen
                {identity?.name ? (
                  <>
                    {" "}
                    as <b>{identity.name}</b>
                  </>
                ) : null}
                .
              </>
            ) : (
              `Pairing lets ${me.thisMachine} see and control ${name}'s screen. Someone at ${name} approves it once, and you never see a code.`
            )}
          </p>
          {identityError !== null && <p className="muted">Could not read the pairing: {identityError}</p>}
          {panel.unanswered && !paired && (
            <p className="muted">
              {name}'s stream service did not answer{identity?.detail ? ` (${identity.detail})` : ""}. Start it there,
              then try again.
            </p>
          )}
          {!running && (
            <PairActions
              name={name}
              paired={paired}
              checking={panel.checking}
              block={block}
              confirm={confirm}
              setConfirm={setConfirm}
              onPair={panel.pair}
              onUnpair={panel.unpair}
              place={progressPlace(device.id)}
            />
          )}
          {!paired && block !== null && <p className="small muted">{block}.</p>}
          {record && running && <Progress device={device} record={record} onCancel={panel.cancel} />}
          {record?.phase === "waiting" && (
            <InlineApproval
              device={device.id}
              match={record.kind === "pair" ? /stream\/pair/ : /stream\/clients/}
              returnTo={progressPlace(device.id)}
            />
          )}
          {record?.phase === "failed" && (
            <div className="callout warn pair-fail" role="alert" data-testid="pair-failed">
              <TriangleAlert size={ALERT_ICON} aria-hidden />
              <span>{record.message}</span>
              <button type="button" className="btn small ghost" onClick={panel.dismiss}>
                Dismiss
              </button>
            </div>
          )}
          {record?.phase === "done" && record.kind !== "remove" && (
            <div className="callout pair-ok">
              <Info size={16} aria-hidden />
              <span>{record.message}</span>
              <button type="button" className="btn small ghost" onClick={panel.dismiss}>
                Dismiss
              </button>
            </div>
          )}
          <h3>Paired with {name}</h3>
          <ClientList
            device={device}
            state={panel.listState}
            clients={panel.clients}
            self={identity?.name ?? null}
            running={running}
            confirm={confirm}
            setConfirm={setConfirm}
            onRemove={panel.remove}
            onRetry={panel.retryList}
          />
          {identity?.fingerprint && (
            <p className="small muted">
              {me.thisMachineCap}'s pairing id starts with <span className="mono-plain">{identity.fingerprint}</span>{" "}
              (for support).
            </p>
          )}
        </>
      )}
    </section>
  );
}

interface PairActionsProps {
  name: string;
  paired: boolean;
  checking: boolean;
  block: string | null;
  confirm: string | null;
  setConfirm: (what: string | null) => void;
  onPair: (force: boolean) => void;
  onUnpair: () => void;
  /** Where the pairing's Cancel stands: these buttons and it take the keyboard from one another. */
  place: string;
}

function PairActions({
  name,
  paired,
  checking,
  block,
  confirm,
  setConfirm,
  onPair,
  onUnpair,
  place,
}: PairActionsProps) {
  const me = copy();
  const action = useFocusPlace<HTMLButtonElement>(place);
  // Keep paired gives the keyboard back to Unpair, which takes it; it takes it from nothing itself.
  const keep = useFocusPlace<HTMLButtonElement>(place, []);
  const again = useFocusPlace<HTMLButtonElement>(place, []);
  return (
    <div className="row-wrap pair-actions">
      {!paired ? (
        <Tip text={block}>
          <button
            ref={action}
            type="button"
            className="btn primary"
            disabled={checking || block !== null}
            onClick={() => onPair(false)}
            data-testid="pair-start"
          >
            Pair with {name}
          </button>
        </Tip>
      ) : confirm === "unpair" ? (
        <>
          <span>
            {me.thisMachineCap} will no longer be able to open {name}'s screen. {name} asks its owner first.
          </span>
          <button ref={action} type="button" className="btn small" onClick={onUnpair} data-testid="unpair-confirm">
            Unpair
          </button>
          <button ref={keep} type="button" className="btn small ghost" onClick={() => setConfirm(null)}>
            Keep paired
          </button>
        </>
      ) : (
        <>
          <Tip text={block}>
            <button
              ref={action}
              type="button"
              className="btn"
              disabled={block !== null}
              onClick={() => setConfirm("unpair")}
              data-testid="unpair-start"
            >
              Unpair {me.thisMachine}
            </button>
          </Tip>
          <Tip text={block ?? "Run the pairing again, for example after reinstalling the stream host"}>
            <button
              ref={again}
              type="button"
              className="btn"
              disabled={block !== null}
              onClick={() => onPair(true)}
              data-testid="pair-again"
            >
              Pair again
            </button>
          </Tip>
        </>
      )}
    </div>
  );
}

function ClientList(props: {
  device: Device;
  state: ListState;
  clients: StreamClient[];
  self: string | null;
  running: boolean;
  confirm: string | null;
  setConfirm: (uuid: string | null) => void;
  onRemove: (client: StreamClient) => void;
  onRetry: () => void;
}) {
  const { device, state, clients, self, running, confirm, setConfirm, onRemove, onRetry } = props;
  const name = device.name;
  if (state === "loading")
    return (
      <p className="muted">
        <Spinner /> Asking {name}…
      </p>
    );
  if (state === "unavailable") return <p className="muted">{name} does not list its paired devices yet.</p>;
  if (state === "error")
    return (
      <p className="muted">
        Could not read the list from {name}.{" "}
        <button type="button" className="link" onClick={onRetry}>
          Try again
        </button>
      </p>
    );
  if (clients.length === 0) return <p className="muted">No device is paired with {name} yet.</p>;
  return (
    <ul className="client-list">
      {clients.map((client) => {
        const mine = self !== null && client.name === self;
        return (
          <li key={client.uuid}>
            <span className="client-name">{client.name}</span>
            {mine && <span className="chip accent">{copy().thisMachineCap}</span>}
            {client.enabled === false && <span className="chip">Off</span>}
            <span className="grow" />
            {mine ? (
              <span className="small muted">Use Unpair above</span>
            ) : confirm === client.uuid ? (
              <>
                <span className="small">{name} asks its owner first.</span>
                <button type="button" className="btn small" disabled={running} onClick={() => onRemove(client)}>
                  Remove
                </button>
                <button type="button" className="btn small ghost" onClick={() => setConfirm(null)}>
                  Keep
                </button>
              </>
            ) : (
              <button
                type="button"
                className="btn small"
                aria-label={`Remove ${client.name}`}
                disabled={running}
                onClick={() => setConfirm(client.uuid)}
              >
                Remove
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
