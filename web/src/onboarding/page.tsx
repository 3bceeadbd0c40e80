export function OnboardingPage() {
  return <h1>Welcome to kivo.</h1>;
}
