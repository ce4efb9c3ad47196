class OrderService:
    """Business rules for orders."""

    def __init__(self):
        self._orders = {}

    def create_order(self, item: str, quantity: int) -> dict:
        order_id = len(self._orders) + 1
        self._orders[order_id] = {"id": order_id, "item": item, "quantity": quantity}
        return self._orders[order_id]

    def get_order(self, order_id: int):
        return self._orders.get(order_id)

    def calculate_tax(self, amount: float) -> float:
        return round(amount * 0.2, 2)


def get_order_service() -> OrderService:
    return OrderService()
