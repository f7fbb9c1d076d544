import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button, ErrorState, Notice, Panel } from "../kit/index";
import { t } from "../services/i18n";
import { describeThrown, logFrontendError } from "../services/frontendLog";

interface BoundaryState {
  error: unknown;
  hasError: boolean;
}

abstract class Boundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null, hasError: false };
  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error, hasError: true };
  }
  retry = () => this.setState({ error: null, hasError: false });
}

/** Catches a rendering error of one frame area; the other areas keep working. */
export class FrameErrorBoundary extends Boundary {
  componentDidCatch(error: unknown, _info: ErrorInfo) {
    console.error(error);
    logFrontendError("error-boundary", describeThrown(error));
  }
  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <div className="task3-error-boundary" data-error-boundary="true">
        <ErrorState title={t("common.errorBoundary.title")}>
          <p>{t("common.errorBoundary.body")}</p>
          <Button variant="secondary" onClick={this.retry}>
            {t("common.errorBoundary.retry")}
          </Button>
        </ErrorState>
      </div>
    );
  }
}

export class RouteErrorBoundary extends Boundary {
  componentDidCatch(error: unknown) {
    console.error(error);
  }
  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <ErrorState title={t("app.error.title")}>
        <p>{t("app.error.body")}</p>
        <Button variant="secondary" onClick={this.retry}>
          {t("common.retry")}
        </Button>
      </ErrorState>
    );
  }
}

export class GlobalErrorBoundary extends Boundary {
  componentDidCatch(error: unknown) {
    console.error(error);
  }
  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <div className="mz-global-error">
        <ErrorState title={t("app.globalError.title")}>
          <p>{t("app.globalError.bodyPrimary")}</p>
          <p>{t("app.globalError.bodySecondary")}</p>
          <Button variant="secondary" onClick={this.retry}>
            {t("common.retry")}
          </Button>
        </ErrorState>
      </div>
    );
  }
}

export function NotFound() {
  return (
    <div className="mz-page-shell">
      <Panel title="Page not found">
        <Notice tone="warning" title="This route is unavailable.">
          The page may have moved or the local product state may still be loading.
        </Notice>
        <Button variant="secondary" href="/">
          Return to workspace
        </Button>
      </Panel>
    </div>
  );
}
