/**
 * Items deleted from a screen, kept out of lists read before the delete was answered: loads overlap,
 * and one begun earlier may still list the item. A read begun after it lists whatever the service holds.
 */
export class DeletedItems {
  private reads = 0;
  private readonly gone = new Map<number, number>();

  /** Marks the start of a read of the list; its number goes to `without`. */
  startRead(): number {
    this.reads += 1;
    return this.reads;
  }

  deleted(id: number): void {
    this.gone.set(id, this.reads);
  }

  without<T extends { id: unknown }>(items: T[], read: number): T[] {
    return items.filter((item) => {
      const at = typeof item.id === "number" ? this.gone.get(item.id) : undefined;
      return at === undefined || read > at;
    });
  }
}

/**
 * Whether a delete took effect. One answered with a failure may still have happened (an earlier request's,
 * or one whose answer was lost on the way): the service's list decides, and a list it cannot read counts
 * as not deleted.
 */
export async function deleteTookEffect(request: () => Promise<unknown>, stillListed: () => Promise<boolean>): Promise<boolean> {
  try {
    await request();
    return true;
  } catch {
    return stillListed().then(
      (listed) => !listed,
      () => false,
    );
  }
}
