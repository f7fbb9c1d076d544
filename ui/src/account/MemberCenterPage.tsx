// The account page.
export function MemberCenterPage() {
  return <div className="mz-page-shell" data-page="account" />;
}
