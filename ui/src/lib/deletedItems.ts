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
