// The places where the discussion bar, the training chip, composer references and the model picker plug
// into the conversation. Each gets the whole conversation model (useConversation); the parts themselves
// live in discussion/.
import { useMemo, type KeyboardEvent, type ReactNode } from "react";
import type { Conversation } from "./conversation/useConversation";
import { CurrentTrainingChip } from "./discussion/CurrentTrainingChip";
import { DiscussionBar as Bar } from "./discussion/DiscussionBar";
import { analysisChipLabel, trainingState } from "./discussion/model";
import { ModelEffortPicker } from "./discussion/ModelEffortPicker";
import { buildReferenceCandidates, useComposerReferences, usePrefilledIntents, type AnalysisSummary } from "./discussion/references";

export interface SlotProps {
  conversation: Conversation;
}

function useTraining(c: Conversation) {
  return useMemo(() => trainingState(c.training.training, c.training.failed), [c.training.training, c.training.failed]);
}

/** The floating bar above the conversation (current training chip); not on the home screen. */
export function FloatingBar({ conversation: c, capability }: SlotProps & { capability: string }): ReactNode {
  const training = useTraining(c);
  return (
    <div className="task6-coach-floating mzd-floating">
      <CurrentTrainingChip
        training={training}
        reload={() => void c.training.reload()}
        capability={capability}
        onComposerText={(text) => {
          c.setText(text);
          c.focusRequest.current();
        }}
        onToast={c.showToast}
      />
    </div>
  );
}

/** The discussion bar, placed into the frame's top-bar slot (#task3-coach-topbar-slot); not on the home. */
export function DiscussionBar({ conversation: c, onOpenVideo }: SlotProps & { onOpenVideo: (analysisRef: string) => void }): ReactNode {
  const pending = useMemo(
    () =>
      c.analyses.pending.map((p) => ({
        id: p.id,
        label: analysisChipLabel(p.id, p.scenario, p.kovaakRunId),
        startedAt: typeof p.startedAt === "string" ? Date.parse(p.startedAt) : undefined,
      })),
    [c.analyses.pending],
  );
  const discussed = useMemo(
    () => c.discussedIds.map((id) => ({ id, label: analysisChipLabel(id, c.discussedLabels[id]?.scenario, c.discussedLabels[id]?.kovaakRunId) })),
    [c.discussedIds, c.discussedLabels],
  );
  return <Bar pending={pending} discussed={discussed} homeShown={c.home} onOpenVideo={onOpenVideo} />;
}

/** Reference chips and the @ menu, above the composer's text area. */
export function ComposerReferences({ menu }: SlotProps & { menu: ComposerMenu }): ReactNode {
  return menu.references;
}

/** The reference button and the model and reasoning-effort picker, beside the send button. */
export function ComposerCorner({ conversation: c, menu }: SlotProps & { menu: ComposerMenu }): ReactNode {
  return (
    <>
      {menu.plusButton}
      <ModelEffortPicker onError={c.showToast} />
    </>
  );
}

export interface ComposerMenu {
  /** Keys the @ menu takes while it is open; true when it used the key. */
  onMenuKey?: (event: KeyboardEvent<HTMLTextAreaElement>) => boolean;
  /** Label of a reference token among the current candidates. */
  labelFor?: (token: string) => string | undefined;
  references: ReactNode;
  plusButton: ReactNode;
}

/** The composer's "@" references (one state for the chips, the menu and the plus button) and prefilled texts. */
export function useComposerMenu(c: Conversation, pathname: string): ComposerMenu {
  const training = useTraining(c);
  const candidates = useMemo(
    () =>
      buildReferenceCandidates({
        discussedIds: c.discussedIds,
        pendingIds: c.analyses.pending.map((p) => p.id),
        analyses: c.analyses.all.filter((a): a is AnalysisSummary & Record<string, unknown> => typeof a.id === "number"),
        trainingItemNames: training.record?.items.map((i) => i.display_name) ?? [],
      }),
    [c.discussedIds, c.analyses, training.record],
  );
  usePrefilledIntents(pathname, c.setText);
  return useComposerReferences({ text: c.text, setText: c.setText, chips: c.chips, setChips: c.setChips, candidates, showToast: c.showToast });
}
