// The integrations section of the settings screen.
import { AiConnectionsPanel } from "./AiConnectionsPanel";
import { DeliveryPanel, type DeliveryPanelProps } from "./DeliveryPanel";
import "./integrations.css";

export function IntegrationsSection(props: DeliveryPanelProps) {
  return (
    <>
      <DeliveryPanel {...props} />
      <AiConnectionsPanel />
    </>
  );
}
