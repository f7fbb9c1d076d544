// The first-run onboarding flow.
import { completeOnboarding } from "../services/api";
import { Button } from "../shell/kit";
import { useNavigate } from "../shell/router";

export function OnboardingFlow() {
  const navigate = useNavigate();
  return (
    <div className="task3-onboarding" data-page="onboarding">
      <Button
        onClick={() => {
          completeOnboarding()
            .then(() => navigate("/"))
            .catch(() => {});
        }}
      >
        Mirelo Zandit
      </Button>
    </div>
  );
}
